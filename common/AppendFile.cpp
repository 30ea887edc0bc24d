/*
 * Implements AppendFile on Win32 handles or POSIX descriptors, chosen at compile time, plus static
 * helpers that read files back. Every failing system call goes through fail, which reads the last
 * error code, sorts it into DiskFull, AccessDenied or Other, and throws AppendFile::Error with the
 * path and the system's text. On POSIX, O_APPEND makes the kernel put each write at the end. On
 * Windows, the file pointer is moved to the end before each append. readRange opens its own
 * read-only handle, so it can read a file that a writer still holds open.
 */
#include "AppendFile.h"

#include "Platform.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ferrow {

namespace {

// Codes outside these lists fall to Other. A quota running out counts as a full disk.
AppendFile::Error::Kind kindOf(int code) {
#ifdef _WIN32
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL)
        return AppendFile::Error::DiskFull;
    if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT)
        return AppendFile::Error::AccessDenied;
#else
    if (code == ENOSPC || code == EDQUOT)
        return AppendFile::Error::DiskFull;
    if (code == EACCES || code == EPERM || code == EROFS)
        return AppendFile::Error::AccessDenied;
#endif
    return AppendFile::Error::Other;
}

[[noreturn]] void fail(const std::string& what, const std::string& path) {
    // The code is read before the message is built, since building strings could change errno or
    // the thread's last error.
    const int code = Platform::lastErrorCode();
    throw AppendFile::Error(what + " " + path + ": " + Platform::errorText(code), kindOf(code));
}

} // namespace

#ifdef _WIN32

AppendFile::AppendFile(const std::string& path) : m_path(path) {
    // Other openers may read or delete the file but not write it; OPEN_ALWAYS creates a missing
    // file and keeps existing content.
    HANDLE handle = CreateFileW(Platform::wideText(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail("Cannot open", path);
    // Stored only after success, so when the constructor throws, the destructor's null check
    // closes nothing.
    m_handle = handle;
}

AppendFile::~AppendFile() {
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
}

void AppendFile::append(const char* data, std::size_t size) {
    LARGE_INTEGER end{};
    // A zero distance from FILE_END puts the pointer at the current end on every call, including
    // after truncate.
    if (!SetFilePointerEx(static_cast<HANDLE>(m_handle), end, nullptr, FILE_END))
        fail("Cannot write to", m_path);
    while (size > 0) {
        // WriteFile takes a 32-bit count, so at most 2^30 bytes go per call; for example, 3 GiB
        // goes out as three 1 GiB writes.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(m_handle), data, chunk, &written, nullptr))
            fail("Cannot write to", m_path);
        // Advancing by written rather than chunk covers a short write; the next pass sends the
        // rest.
        data += written;
        size -= written;
    }
}

void AppendFile::sync() {
    if (!FlushFileBuffers(static_cast<HANDLE>(m_handle)))
        fail("Cannot flush", m_path);
}

void AppendFile::truncate(std::uint64_t size) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(size);
    // The pointer is left at the new end; append moves it to FILE_END anyway before writing.
    if (!SetFilePointerEx(static_cast<HANDLE>(m_handle), position, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(static_cast<HANDLE>(m_handle)))
        fail("Cannot cut", m_path);
}

std::uint64_t AppendFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(static_cast<HANDLE>(m_handle), &size))
        fail("Cannot read the size of", m_path);
    return static_cast<std::uint64_t>(size.QuadPart);
}

void AppendFile::syncDirectory(const std::string&) {}

#else

AppendFile::AppendFile(const std::string& path) : m_path(path) {
    // Write-only; 0644 applies only when the file is created. O_APPEND sends every write to the
    // current end, even after truncate.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_fd < 0)
        fail("Cannot open", path);
}

AppendFile::~AppendFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void AppendFile::append(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(m_fd, data, size);
        if (written < 0) {
            // An interrupted call wrote nothing, so the same bytes are retried.
            if (errno == EINTR)
                continue;
            fail("Cannot write to", m_path);
        }
        data += written;
        // A short write leaves the remainder for the next pass.
        size -= static_cast<std::size_t>(written);
    }
}

void AppendFile::sync() {
#ifdef __APPLE__
    // On macOS this is fsync; elsewhere it is fdatasync, which flushes the data and the metadata
    // needed to read it back, such as the size, but may skip timestamps.
    if (::fsync(m_fd) != 0)
#else
    if (::fdatasync(m_fd) != 0)
#endif
        fail("Cannot flush", m_path);
}

void AppendFile::truncate(std::uint64_t size) {
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
        fail("Cannot cut", m_path);
}

std::uint64_t AppendFile::size() const {
    struct stat info {};
    if (::fstat(m_fd, &info) != 0)
        fail("Cannot read the size of", m_path);
    return static_cast<std::uint64_t>(info.st_size);
}

void AppendFile::syncDirectory(const std::string& folder) {
    // O_DIRECTORY makes the open fail when the path is not a directory.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("Cannot open", folder);
    const int result = ::fsync(fd);
    ::close(fd);
    // Checked after the close, so the descriptor is released even when fsync failed.
    if (result != 0)
        fail("Cannot flush", folder);
}

#endif

std::string AppendFile::readAll(const std::string& path) {
#ifdef _WIN32
    std::ifstream in(Platform::wideText(path).c_str(), std::ios::binary);
#else
    std::ifstream in(path, std::ios::binary);
#endif
    if (!in)
        fail("Cannot open", path);
    std::ostringstream content;
    // An empty file yields an empty string.
    content << in.rdbuf();
    return content.str();
}

std::string AppendFile::readRange(const std::string& path, std::uint64_t offset, std::uint64_t size) {
#ifdef _WIN32
    // Sharing write and delete lets this open succeed while an AppendFile, which holds write
    // access, keeps the file open.
    HANDLE handle = CreateFileW(Platform::wideText(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail("Cannot open", path);
    // Sized for the full request up front and shrunk to what was read at the end.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        OVERLAPPED at{};
        const std::uint64_t position = offset + got;
        // An explicit offset on a synchronous handle reads at that position. For example, position
        // 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(position & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const std::size_t left = bytes.size() - got;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD read = 0;
        if (!ReadFile(handle, bytes.data() + got, chunk, &read, &at)) {
            // Reading at or past the end reports this error; it ends the loop like a zero-byte
            // read.
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            // Taken before CloseHandle, which could overwrite the last error.
            const int code = Platform::lastErrorCode();
            CloseHandle(handle);
            throw AppendFile::Error("Cannot read " + path + ": " + Platform::errorText(code), kindOf(code));
        }
        if (read == 0)
            break;
        got += read;
    }
    CloseHandle(handle);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("Cannot open", path);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread reads at an absolute offset and leaves no shared file position behind.
        const ssize_t read =
            ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (read < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            throw AppendFile::Error("Cannot read " + path + ": " + Platform::errorText(code), kindOf(code));
        }
        if (read == 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    ::close(fd);
#endif
    // For example, asking for 100 bytes at offset 950 of a 1000-byte file returns 50.
    bytes.resize(got);
    return bytes;
}

} // namespace ferrow
