/*
 * Puts each system-dependent operation behind a static function and picks the Windows or POSIX
 * body at compile time with _WIN32, with __linux__ and __GLIBC__ for narrower cases. The functions
 * keep no state between calls. On POSIX, openWithSystem relies on currentDirectory to make a
 * relative target absolute before handing it on.
 */
#include "Platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <windows.h>
#include <direct.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace ferrow {

std::string Platform::currentDirectory() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec)
        return {};
    auto u8 = p.u8string();
    std::string s(u8.begin(), u8.end());
    auto rootU8 = p.root_path().u8string();
    const std::string root(rootU8.begin(), rootU8.end());
    // Only a root keeps its trailing separator.
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') && s != root)
        s.pop_back();
    return s;
}

char Platform::separator() {
#ifdef _WIN32
    return '\\';
#else
    return '/';
#endif
}

#ifdef _WIN32
std::string Platform::localIPv4() {
    // The buffer is sized once. If the adapter list needs more, the call does not return NO_ERROR
    // and the result is empty text.
    ULONG size = 15000;
    std::vector<unsigned char> buf(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    if (GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, list, &size) !=
        NO_ERROR)
        return {};
    for (auto* a = list; a; a = a->Next)
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            auto* sin = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
            if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
            return text;
        }
    return {};
}

void Platform::raiseOpenFileLimit() {}

void Platform::openWithSystem(const std::string& target) {
    // With a length of -1 the count includes the terminating NUL, so w ends with one extra L'\0'
    // that c_str() stops at.
    int wlen = MultiByteToWideChar(CP_UTF8, 0, target.c_str(), -1, nullptr, 0);
    std::wstring w(wlen, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, target.c_str(), -1, w.data(), wlen);
    ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

int Platform::lastErrorCode() { return int(GetLastError()); }
#else
std::string Platform::localIPv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string result;
    // break rather than return, so that freeifaddrs runs on every path after getifaddrs succeeds.
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        result = text;
        break;
    }
    freeifaddrs(list);
    return result;
}

void Platform::raiseOpenFileLimit() {
    rlimit lim{};
    // Only the soft limit moves. When it already equals the hard limit nothing is called, and a
    // failing setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

void Platform::openWithSystem(const std::string& target) {
    // A double fork leaves the opener to init, so nothing waits for it and no zombie remains.
    std::string path = target;
    // A target is relative only without "://" and without a leading '/'. For example "doc/a.pdf"
    // becomes "<cwd>/doc/a.pdf".
    if (!path.empty() && path.find("://") == std::string::npos && path.front() != '/')
        path = currentDirectory() + "/" + path;
    pid_t child = fork();
    if (child == 0) {
        // The middle child leaves the terminal's session, so the opener is not tied to it.
        setsid();
        if (fork() == 0) {
            const char* argv[] = {"xdg-open", path.c_str(), nullptr};
            execvp("xdg-open", const_cast<char* const*>(argv));
            // Reached only when exec fails. _exit skips the atexit handlers and stdio buffers
            // copied from the parent.
            _exit(127);
        }
        _exit(0);
    }
    // The parent waits only for the middle child, which exits at once. When fork fails nothing is
    // waited for.
    if (child > 0)
        waitpid(child, nullptr, 0);
}

int Platform::lastErrorCode() { return errno; }
#endif

int Platform::listenQueueLimit() {
    int limit = SOMAXCONN;
#if defined(__linux__)
    // The kernel caps every listen() at this value; SOMAXCONN in the headers is only the
    // default it was built with, and older headers say 128 where the system allows 4096.
    std::ifstream file("/proc/sys/net/core/somaxconn");
    long configured = 0;
    // Example: SOMAXCONN 128 and a file saying 4096 give 4096. The min keeps the int cast in
    // range, and an unreadable file leaves SOMAXCONN.
    if (file >> configured && configured > limit)
        limit = int(std::min<long>(configured, 0x7FFFFFFF));
#endif
    return limit;
}

void Platform::setAbortiveClose(long long socketHandle, bool abortive) {
    ::linger value{};
    value.l_onoff = abortive ? 1 : 0;
    // With l_onoff set and a zero timeout, close sends a reset. With l_onoff clear the timeout is
    // not used.
    value.l_linger = 0;
#ifdef _WIN32
    ::setsockopt(static_cast<SOCKET>(socketHandle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                 sizeof value);
#else
    ::setsockopt(static_cast<int>(socketHandle), SOL_SOCKET, SO_LINGER, &value, sizeof value);
#endif
}

bool Platform::connectionReset(long long socketHandle) {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(socketHandle), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, 0) > 0 && (p.revents & POLLERR);
#else
    pollfd p{static_cast<int>(socketHandle), POLLIN, 0};
    // A zero timeout makes this a check without waiting. Only POLLERR counts, so readable data or
    // a hang-up alone give false.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR);
#endif
}

void Platform::releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void Platform::useUtf8Console() {
#ifdef _WIN32
    ::SetConsoleOutputCP(CP_UTF8);
#endif
}

std::tm Platform::localTime(std::time_t moment) {
    std::tm local{};
#ifdef _WIN32
    // The two calls take their arguments in opposite order. On failure the zero-initialised tm is
    // returned.
    localtime_s(&local, &moment);
#else
    localtime_r(&moment, &local);
#endif
    return local;
}

void Platform::deleteFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(path), ec);
}

std::string Platform::errorText(int code) { return std::system_category().message(code); }

std::filesystem::path Platform::pathFromUtf8(const std::string& utf8) {
#ifdef _WIN32
    // On Windows the bytes go through u8string so they are read as UTF-8 rather than in the ANSI
    // code page. Elsewhere the bytes are kept as they are.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return std::filesystem::path(utf8);
#endif
}

std::string Platform::utf8FromPath(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

#ifdef _WIN32
std::wstring Platform::wideText(const std::string& utf8) {
    // The count includes the NUL, so the string gets length - 1 characters and the written NUL
    // lands in its terminator slot. Example: "ab" gives 3 and a string of 2, while an empty input
    // gives 1 and skips the second call.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
    if (length > 1)
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), length);
    return wide;
}
#endif

} // namespace ferrow
