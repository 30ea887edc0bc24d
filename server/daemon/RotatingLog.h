#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace ferrow {

// The service's log file, which nobody rotates for it and which shares its disk with the journal:
// once a line would take it past `limit` bytes it becomes `<name>.1` (replacing the one before)
// and a new file begins, so the two together stay below twice the limit.
class RotatingLog {
public:
    static constexpr std::uintmax_t kDefaultLimit = 10 * 1024 * 1024;

    explicit RotatingLog(std::filesystem::path path, std::uintmax_t limit = kDefaultLimit);
    // Lines end in CRLF, as Windows' own tools read them.
    void write(const std::string& line);

private:
    void open();
    void rotate();

    std::filesystem::path m_path;
    std::uintmax_t m_limit;
    std::uintmax_t m_size = 0;
    std::ofstream m_file;
};

} // namespace ferrow
