// Line framing and extraction under arbitrary bytes. Besides crashes and sanitizer reports it
// checks the framing against a plain reference split, that the way the bytes are cut into reads
// never changes the record, that a connection's buffer stays within one line, and that nothing
// may follow a parsed object.
#include "LineReader.h"
#include "RecordAssembler.h"
#include "UnitJSON.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using namespace ferrow;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "wire fuzz: %s\n", what);
    std::abort();
}

struct Split {
    std::vector<std::string> lines;
    bool overLong = false;
};

// What the framing must give: lines up to each LF without it and a CR before it; the first
// line with more than MaxLineBytes before its LF (or a tail without LF that long) ends the
// stream with an error.
Split referenceSplit(std::string_view bytes) {
    Split split;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t lf = bytes.find('\n', pos);
        const std::size_t length = (lf == std::string_view::npos ? bytes.size() : lf) - pos;
        if (length > LineReader::MaxLineBytes) {
            split.overLong = true;
            return split;
        }
        if (lf == std::string_view::npos)
            return split; // an unfinished line waits for more bytes
        std::string line(bytes.substr(pos, length));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        split.lines.push_back(std::move(line));
        pos = lf + 1;
    }
    return split;
}

Split readerSplit(std::string_view bytes, std::size_t piece) {
    Split split;
    LineReader reader;
    try {
        for (;;) {
            while (auto line = reader.nextLine())
                split.lines.push_back(std::move(*line));
            if (bytes.empty())
                return split;
            auto room = reader.prepare(piece);
            if (room.empty()) {
                reader.nextLine(); // a full buffer without LF must report the over-long line
                fail("full buffer without an error");
            }
            const std::size_t count = std::min(room.size(), bytes.size());
            std::memcpy(room.data(), bytes.data(), count);
            bytes.remove_prefix(count);
            reader.commit(count);
            if (reader.buffered() > LineReader::MaxBufferedBytes || reader.capacity() > LineReader::MaxBufferedBytes)
                fail("buffer grew past one line");
        }
    } catch (const std::runtime_error&) {
        split.overLong = true;
    }
    return split;
}

std::optional<RecordValues> record(std::string_view bytes, std::size_t piece) {
    try {
        return RecordAssembler::fromBytes(bytes, piece);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void checkExtraction(const std::string& line, std::string_view key) {
    std::string value;
    try {
        value = TTextJSON::CreateJSON(line)->Parse(key);
    } catch (const std::runtime_error&) {
        return;
    }
    if (line.find('\0') != std::string::npos)
        fail("a line with a NUL byte was accepted");
    try {
        TTextJSON::CreateJSON(line + " x")->Parse(key);
    } catch (const std::runtime_error&) {
        return;
    }
    fail("text after the object was accepted");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static constexpr std::size_t pieces[] = {1, 2, 3, 7, 64, 4096, LineReader::MaxBufferedBytes, 100000};
    const std::size_t piece = pieces[data[0] % std::size(pieces)];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Split expected = referenceSplit(bytes);
    const Split actual = readerSplit(bytes, piece);
    if (actual.lines != expected.lines || actual.overLong != expected.overLong)
        fail("framing differs from the reference split");

    if (record(bytes, piece) != record(bytes, 0))
        fail("the record depends on how the bytes were cut");

    for (std::size_t n = 0; n < expected.lines.size() && n < 9; ++n)
        checkExtraction(expected.lines[n], RecordKeys[n]);
    // The bytes as one line on their own, so that plain JSON seeds reach the parser directly.
    if (bytes.size() <= LineReader::MaxLineBytes && LineReader::isValidUtf8(bytes))
        checkExtraction(std::string(bytes), RecordKeys[data[0] % RecordKeys.size()]);
    return 0;
}
