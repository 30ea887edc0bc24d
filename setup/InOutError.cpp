#include "InOutError.h"

#ifndef _WIN32
#include <cerrno>
#endif

namespace ferrow {

std::string InOutError::messageFor(int errorCode) {
#ifdef _WIN32
    switch (errorCode) {
    case 2:
        return "File not found";
    case 3:
        return "Invalid filename";
    case 4:
        return "Too many open files";
    case 5:
        return "File access denied";
    default:
        break;
    }
#else
    switch (errorCode) {
    case ENOENT:
        return "File not found";
    case ENAMETOOLONG:
    case EINVAL:
    case ENOTDIR: // a path component is not a directory: what Windows reports as a bad path
        return "Invalid filename";
    case EMFILE:
    case ENFILE:
        return "Too many open files";
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: // Windows refuses to open a directory as a file with "access denied" too
        return "File access denied";
    default:
        break;
    }
#endif
    return "I/O error " + std::to_string(errorCode);
}

} // namespace ferrow
