#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ferrow {

// A file opened for appending whose writes can be made durable. The journal needs exactly the
// steps that differ between systems (write all, flush to the device, cut back after a failed
// write), so they live here and nowhere else. Every failure throws AppendFile::Error carrying
// the system's text; the file closes with the object.
class AppendFile {
public:
    class Error : public std::runtime_error {
    public:
        // What the caller can tell the operator without reading the system's text.
        enum Kind { DiskFull, AccessDenied, Other };
        Error(const std::string& message, Kind kind) : std::runtime_error(message), m_kind(kind) {}
        Kind kind() const { return m_kind; }

    private:
        Kind m_kind;
    };

    // Opens or creates the file for appending; existing content is kept.
    explicit AppendFile(const std::string& path);
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Writes every byte at the end of the file.
    void append(const char* data, std::size_t size);
    // Forces what was written to the device (fdatasync / FlushFileBuffers).
    void sync();
    // Cuts the file to `size` bytes, so that a half-written tail never stays behind.
    void truncate(std::uint64_t size);
    std::uint64_t size() const;
    const std::string& path() const { return m_path; }

    // Makes the creation, removal or renaming of files in a folder durable (a no-op on Windows,
    // where the file system keeps directory entries with the file).
    static void syncDirectory(const std::string& folder);
    // The whole content of a file, or an exception.
    static std::string readAll(const std::string& path);
    // `size` bytes from `offset`, fewer only where the file ends; an exception when the file
    // cannot be opened or read.
    static std::string readRange(const std::string& path, std::uint64_t offset, std::uint64_t size);

private:
    std::string m_path;
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

} // namespace ferrow
