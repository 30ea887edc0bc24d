#pragma once

#include "LineReader.h"
#include "RecordKeys.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace ferrow {

// One connection's record as it arrives: frames the bytes into lines, decodes each line and takes
// line n's value with the n-th key of RecordKeys. Free of I/O, so the whole wire protocol can be
// checked with byte strings. Any fault throws std::runtime_error and the record is lost.
class RecordAssembler {
public:
    // Room for the next bytes (see LineReader::prepare); empty once the record is complete.
    std::span<char> prepare(std::size_t want = 4096);
    // Takes `count` received bytes and extracts every line that is complete by now. Bytes after
    // the ninth LF are never looked at.
    void commit(std::size_t count);

    // How many bytes may be received now (0 once the record is complete).
    std::size_t room() const { return complete() ? 0 : m_reader.room(); }
    // Takes bytes received elsewhere (at most room()), as prepare(), copy and commit().
    void append(const char* bytes, std::size_t count);

    bool complete() const { return m_lines == RecordKeys.size(); }
    const RecordValues& values() const { return m_values; }
    const LineReader& reader() const { return m_reader; }

    // Feeds the bytes in pieces of `piece` bytes (0: all at once) and returns the record; throws
    // when the bytes end before the ninth LF or a line is bad.
    static RecordValues fromBytes(std::string_view bytes, std::size_t piece = 0);

private:
    LineReader m_reader;
    RecordValues m_values;
    std::size_t m_lines = 0;
};

} // namespace ferrow
