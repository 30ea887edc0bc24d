#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace ferrow {

// Everything that differs between Windows and other systems, in one place.
class Platform {
public:
    // The process's current working directory, absolute, without a trailing separator except at
    // a root ("C:\" on Windows, "/" elsewhere).
    static std::string currentDirectory();
    // The preferred directory separator: '\\' on Windows, '/' elsewhere.
    static char separator();
    // The first IPv4 address in the system's list of this machine's addresses that is not a
    // loopback address, in dotted form; empty text when there is none.
    static std::string localIPv4();
    // The longest queue of pending connections the system lets a listening socket have:
    // SOMAXCONN, or on Linux the administrator's net.core.somaxconn when that is larger.
    static int listenQueueLimit();
    // Raises the soft limit of open files to the hard limit (no-op where there is none).
    static void raiseOpenFileLimit();
    // Whether closing a connected socket, or the process ending with it open, resets the
    // connection (SO_LINGER on with a zero timeout) instead of ending it normally. The handle is
    // the socket's native one (SOCKET on Windows, a descriptor elsewhere). Failure is ignored.
    static void setAbortiveClose(long long socketHandle, bool abortive);
    // Whether the peer has reset the connection, as poll() tells it without waiting. Wine's recv
    // reports a reset as a plain end of stream, which to a client of this protocol is a receipt.
    static bool connectionReset(long long socketHandle);
    // Hands memory that the program has freed back to the system. glibc keeps freed pages in
    // its per-thread arenas, so after a burst the process would stay at its peak size for good;
    // a no-op elsewhere.
    static void releaseFreeMemory();
    // Asks the desktop to open a file or address unchanged, without waiting and without
    // reporting anything: ShellExecuteW "open" on Windows, the desktop's opener (xdg-open)
    // elsewhere, a relative name resolved against the working directory.
    static void openWithSystem(const std::string& target);
    // The local calendar time of a moment (localtime_s / localtime_r, both thread-safe).
    static std::tm localTime(std::time_t moment);
    // A console shows the program's UTF-8 text as such (the console's output code page on
    // Windows; terminals elsewhere take UTF-8 already).
    static void useUtf8Console();
    // Deletes a file; failure is ignored.
    static void deleteFile(const std::string& path);
    // Text of the last system error (errno / GetLastError) and its code.
    static int lastErrorCode();
    static std::string errorText(int code);
    // Paths are UTF-8 inside the program; Windows wants them wide, whatever its code page.
    static std::filesystem::path pathFromUtf8(const std::string& utf8);
    static std::string utf8FromPath(const std::filesystem::path& path);
#ifdef _WIN32
    static std::wstring wideText(const std::string& utf8);
#endif
};

} // namespace ferrow
