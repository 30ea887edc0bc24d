#include "UnitJSON.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cassert>
#include <cstring>
#include <stdexcept>

namespace ferrow {

namespace {

// Numbers as strings keeps them exactly as written (1.50 stays 1.50); iterative parsing keeps a
// deeply nested line from using up the stack of the thread that reads it.
constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag |
                            rapidjson::kParseValidateEncodingFlag;

// The line as the reader's input. Unlike the reader's own memory stream it skips no byte-order
// mark: only JSON whitespace may stand around the object.
class LineStream {
public:
    using Ch = char;
    explicit LineStream(std::string_view text)
        : m_begin(text.data()), m_pos(m_begin), m_end(m_begin + text.size()) {}
    Ch Peek() const { return m_pos < m_end ? *m_pos : '\0'; }
    Ch Take() { return m_pos < m_end ? *m_pos++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(m_pos - m_begin); }
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    const char* m_begin;
    const char* m_pos;
    const char* m_end;
};

// Collects the members of the root object with their value texts; anything but an object at
// the root stops the parse.
class ObjectHandler {
public:
    explicit ObjectHandler(std::vector<TTextJSON::Member>& members) : m_members(members) {}

    bool Null() { return scalar("null"); }
    bool Bool(bool b) { return scalar(b ? "true" : "false"); }
    bool Int(int) { return false; } // numbers arrive as RawNumber with the flags above
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) { return scalar({text, length}); }
    bool String(const char* text, rapidjson::SizeType length, bool) { return scalar({text, length}); }
    bool StartObject() {
        ++m_depth; // a nested object leaves its member's text empty
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (m_depth == 1)
            m_members.push_back({std::string(text, length), {}});
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        --m_depth;
        return true;
    }
    bool StartArray() {
        if (m_depth == 0)
            return false;
        ++m_depth;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        --m_depth;
        return true;
    }

private:
    bool scalar(std::string_view text) {
        if (m_depth == 0)
            return false;
        if (m_depth == 1)
            m_members.back().value.assign(text);
        return true;
    }

    std::vector<TTextJSON::Member>& m_members;
    int m_depth = 0;
};

} // namespace

TTextJSON::TTextJSON(std::string_view TextParse) {
    // The reader takes a NUL byte for the end of its input, so anything after one would pass
    // unseen. A NUL can never be part of valid JSON text anyway.
    if (std::memchr(TextParse.data(), '\0', TextParse.size()))
        throw std::runtime_error("JSON text contains a NUL byte");
    std::vector<Member> members;
    ObjectHandler handler(members);
    LineStream stream(TextParse);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    if (result.IsError()) {
        if (result.Code() == rapidjson::kParseErrorTermination)
            throw std::runtime_error("JSON text is not an object");
        throw std::runtime_error(std::string("Invalid JSON: ") + rapidjson::GetParseError_En(result.Code()));
    }
    FJSON = std::move(members);
}

TTextJSON::~TTextJSON() = default;

std::string TTextJSON::Parse(std::string_view Key) {
    if (!FJSON)
        throw std::runtime_error("JSON object already released");
    const std::vector<Member> members = std::move(*FJSON);
    FJSON.reset(); // released on every way out
    // Members in their order on the line, so the first of duplicate names wins; names compared
    // whole, letter case included.
    for (const auto& member : members)
        if (member.name == Key)
            return member.value;
    throw std::runtime_error("JSON object has no member '" + std::string(Key) + "'");
}

std::unique_ptr<TTextJSON> TTextJSON::CreateJSON(std::string_view TextParse) {
    return std::make_unique<TTextJSON>(TextParse);
}

} // namespace ferrow
