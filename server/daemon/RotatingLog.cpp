#include "RotatingLog.h"

namespace ferrow {

RotatingLog::RotatingLog(std::filesystem::path path, std::uintmax_t limit)
    : m_path(std::move(path)), m_limit(limit) {
    open();
}

void RotatingLog::open() {
    m_file.open(m_path, std::ios::app | std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(m_path, ec);
    m_size = ec ? 0 : size;
}

void RotatingLog::rotate() {
    m_file.close();
    auto older = m_path;
    older += ".1";
    std::error_code ec;
    // Windows does not rename over an existing file.
    std::filesystem::remove(older, ec);
    std::filesystem::rename(m_path, older, ec);
    if (ec) // a reader holding the old file open: start it afresh rather than grow it
        std::filesystem::resize_file(m_path, 0, ec);
    open();
}

void RotatingLog::write(const std::string& line) {
    const std::uintmax_t length = line.size() + 2;
    if (m_size > 0 && m_size + length > m_limit)
        rotate();
    m_file << line << "\r\n" << std::flush;
    m_size += length;
}

} // namespace ferrow
