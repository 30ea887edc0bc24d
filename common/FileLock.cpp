/*
 * tryAcquire opens or creates the lock file and takes an exclusive, non-blocking lock on the whole
 * file. A null result means the lock was not obtained, while a failure to open throws
 * AppendFile::Error. The lock lasts exactly as long as the returned object: its destructor closes
 * the handle or descriptor, and the system drops the lock with it.
 */
#include "FileLock.h"

#include "AppendFile.h"
#include "Platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace ferrow {

#ifdef _WIN32

std::unique_ptr<FileLock> FileLock::tryAcquire(const std::string& path) {
    HANDLE handle =
        CreateFileW(Platform::wideText(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const int code = Platform::lastErrorCode();
        throw AppendFile::Error("Cannot open " + path + ": " + Platform::errorText(code),
                                code == ERROR_ACCESS_DENIED ? AppendFile::Error::AccessDenied
                                                            : AppendFile::Error::Other);
    }
    OVERLAPPED whole{};
    // From offset 0 with MAXDWORD as both halves of the length, the range covers the whole file.
    // FAIL_IMMEDIATELY returns at once instead of waiting, and any failure here, not only a held
    // lock, yields nullptr.
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
        CloseHandle(handle);
        return nullptr;
    }
    // The handle is stored only once the lock is held; on every earlier exit it is closed or was
    // never opened.
    std::unique_ptr<FileLock> lock(new FileLock);
    lock->m_handle = handle;
    return lock;
}

FileLock::~FileLock() {
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle)); // releases the lock with the handle
}

#else

std::unique_ptr<FileLock> FileLock::tryAcquire(const std::string& path) {
    // 0644 applies only when the lock file is created.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int code = Platform::lastErrorCode();
        throw AppendFile::Error("Cannot open " + path + ": " + Platform::errorText(code),
                                code == EACCES || code == EPERM || code == EROFS
                                    ? AppendFile::Error::AccessDenied
                                    : AppendFile::Error::Other);
    }
    int result = 0;
    // A signal interrupting flock is retried, not reported.
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int code = errno;
        ::close(fd);
        // flock locks belong to the open file description, so a second tryAcquire on the same path
        // gets nullptr even within this process.
        if (code == EWOULDBLOCK)
            return nullptr;
        throw AppendFile::Error("Cannot lock " + path + ": " + Platform::errorText(code),
                                AppendFile::Error::Other);
    }
    std::unique_ptr<FileLock> lock(new FileLock);
    lock->m_fd = fd;
    return lock;
}

FileLock::~FileLock() {
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock with the descriptor
}

#endif

} // namespace ferrow
