/*
 * Collects exactly nine lines into a record. Bytes pass through the LineReader, and each complete
 * line is checked as UTF-8, then parsed with the key of its position and stored at that position.
 * Once the ninth line is in, prepare() offers no room, so later bytes stay unread.
 */
#include "RecordAssembler.h"

#include "UnitJSON.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ferrow {

std::span<char> RecordAssembler::prepare(std::size_t want) {
    if (complete())
        return {};
    return m_reader.prepare(want);
}

void RecordAssembler::commit(std::size_t count) {
    m_reader.commit(count);
    while (!complete()) {
        auto line = m_reader.nextLine();
        if (!line)
            return;
        const std::string text = LineReader::decodeUtf8(std::move(*line));
        m_values[m_lines] = TTextJSON::CreateJSON(text)->Parse(RecordKeys[m_lines]);
        ++m_lines;
    }
}

void RecordAssembler::append(const char* bytes, std::size_t count) {
    auto room = prepare(count);
    // Unlike a plain commit(), bytes that do not all fit are refused as a whole, not taken in
    // part.
    if (room.size() < count)
        throw std::runtime_error("Line is longer than 16384 bytes");
    std::memcpy(room.data(), bytes, count);
    commit(count);
}

RecordValues RecordAssembler::fromBytes(std::string_view bytes, std::size_t piece) {
    RecordAssembler record;
    if (piece == 0)
        piece = LineReader::MaxBufferedBytes;
    while (!record.complete()) {
        if (bytes.empty())
            throw std::runtime_error("Connection closed before the record was complete");
        auto room = record.prepare(piece);
        if (room.empty())
            throw std::runtime_error("Line is longer than 16384 bytes");
        // Copies what fits; 10 bytes with piece 4 go in as 4, 4 and 2, and each commit extracts
        // the lines completed so far.
        const std::size_t count = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), count);
        bytes.remove_prefix(count);
        record.commit(count);
    }
    return record.values();
}

} // namespace ferrow
