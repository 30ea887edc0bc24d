#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrow {

// Cuts the bytes of one connection into lines. A line ends with LF; a CR directly before the LF
// is dropped. At most MaxLineBytes bytes may come before the LF (that CR included), and the
// buffer never holds more than one line's worth (MaxLineBytes plus the LF): bytes of following
// lines are only read once the current line has been taken out, so they never count against it
// and a connection's memory stays bounded however it sends.
class LineReader {
public:
    static constexpr std::size_t MaxLineBytes = 16384;
    static constexpr std::size_t MaxBufferedBytes = MaxLineBytes + 1;

    LineReader() = default;

    // Room for the next bytes from the connection, at most `want` bytes and never more than the
    // bound leaves; empty when the buffer is full (then nextLine() reports the over-long line).
    std::span<char> prepare(std::size_t want = 4096);
    // Marks `count` bytes of the room given by prepare() as received.
    void commit(std::size_t count);

    // The next complete line without its LF and the CR before it, or nothing when more bytes
    // are needed. Throws std::runtime_error when the line is longer than the bound.
    std::optional<std::string> nextLine();

    std::size_t buffered() const { return m_size - m_start; }
    // How many bytes the bound still allows to receive.
    std::size_t room() const { return MaxBufferedBytes - buffered(); }
    std::size_t capacity() const { return m_capacity; }

    // The line's bytes as UTF-8 text: unchanged when they are well-formed UTF-8 (no overlong
    // forms, no surrogates, nothing above U+10FFFF); throws std::runtime_error otherwise, so a
    // damaged value never reaches the store in a altered form.
    static std::string decodeUtf8(std::string bytes);
    static bool isValidUtf8(std::string_view bytes);

private:
    void compact();

    std::unique_ptr<char[]> m_buffer;
    std::size_t m_capacity = 0;
    std::size_t m_start = 0;   // first byte of the current line
    std::size_t m_size = 0;    // end of the received bytes
    std::size_t m_scanned = 0; // bytes after m_start already searched for LF
};

} // namespace ferrow
