/*
 * Frames one connection's bytes into lines in a single growable buffer. prepare() hands out room
 * after the held bytes, commit() moves the received end, and nextLine() cuts lines from the front
 * by advancing m_start. The next prepare() moves leftover bytes to the front, so the buffer never
 * holds more than MaxBufferedBytes. m_scanned carries the LF search over between calls.
 */
#include "LineReader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ferrow {

void LineReader::compact() {
    if (m_start == 0)
        return;
    std::memmove(m_buffer.get(), m_buffer.get() + m_start, m_size - m_start);
    m_size -= m_start;
    m_start = 0;
}

std::span<char> LineReader::prepare(std::size_t want) {
    compact();
    // The bound covers bytes already held: with 16000 held and want 4096, only 385 bytes of room
    // are given.
    const std::size_t room = std::min(want, MaxBufferedBytes - m_size);
    if (room == 0)
        return {};
    const std::size_t needed = m_size + room;
    if (needed > m_capacity) {
        // Grow geometrically but never past the bound, so a slow sender costs no more than
        // one line.
        const std::size_t grown = std::min(std::max(needed, m_capacity * 2), MaxBufferedBytes);
        auto bigger = std::make_unique<char[]>(grown);
        if (m_size)
            std::memcpy(bigger.get(), m_buffer.get(), m_size);
        m_buffer = std::move(bigger);
        m_capacity = grown;
    }
    return {m_buffer.get() + m_size, room};
}

void LineReader::commit(std::size_t count) {
    m_size += count;
}

std::optional<std::string> LineReader::nextLine() {
    const char* begin = m_buffer.get() + m_start;
    const std::size_t available = m_size - m_start;
    const std::size_t limit = std::min(available, MaxBufferedBytes);
    // Only bytes not yet searched are scanned, so a line that arrives over many reads is searched
    // once.
    const void* lf = m_scanned < limit ? std::memchr(begin + m_scanned, '\n', limit - m_scanned) : nullptr;
    if (!lf) {
        m_scanned = limit;
        // No LF among 16385 bytes means more than 16384 bytes precede it; 16384 bytes followed by
        // LF still fit.
        if (limit == MaxBufferedBytes)
            throw std::runtime_error("Line is longer than 16384 bytes");
        return std::nullopt;
    }
    const std::size_t length = static_cast<const char*>(lf) - begin;
    std::size_t textLength = length;
    // Only the single CR right before the LF is dropped; a CR anywhere else stays in the text.
    if (textLength > 0 && begin[textLength - 1] == '\r')
        --textLength;
    std::string line(begin, textLength);
    // Skips the LF too; the consumed bytes stay in the buffer until the next prepare() compacts.
    m_start += length + 1;
    m_scanned = 0;
    return line;
}

bool LineReader::isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        unsigned lowest; // the smallest code point this length may carry (no overlong forms)
        unsigned code;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, lowest = 0x80, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, lowest = 0x800, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, lowest = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and all `extra` continuation bytes must lie before end.
        if (static_cast<std::size_t>(end - p) <= extra)
            return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // E2 82 AC builds 0x2, then 0x82, then 0x20AC and passes; E0 80 80 builds 0, which is
        // below 0x800, and is rejected as overlong.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

std::string LineReader::decodeUtf8(std::string bytes) {
    if (!isValidUtf8(bytes))
        throw std::runtime_error("Line is not valid UTF-8");
    return bytes;
}

} // namespace ferrow
