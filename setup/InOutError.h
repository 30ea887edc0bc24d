#pragma once

#include <stdexcept>
#include <string>

namespace ferrow {

// A failed file step. The text is the one the operator reads in the error box, chosen by the
// system's error code so that it means the same on every platform.
class InOutError : public std::runtime_error {
public:
    explicit InOutError(int errorCode) : std::runtime_error(messageFor(errorCode)), m_errorCode(errorCode) {}

    int errorCode() const { return m_errorCode; }

    // Windows codes: 2 "File not found", 3 "Invalid filename", 4 "Too many open files",
    // 5 "File access denied". POSIX errno values are mapped onto the same texts by meaning.
    // Anything else is "I/O error <code>".
    static std::string messageFor(int errorCode);

private:
    int m_errorCode;
};

} // namespace ferrow
