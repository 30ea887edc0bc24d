#include "UnitJSON.h"

#include <rapidjson/error/en.h>

#include <cstring>
#include <stdexcept>

namespace ferrow {

namespace {

// Numbers as strings keeps them exactly as written (1.50 stays 1.50); iterative parsing keeps a
// deeply nested line from using up the stack of the thread that reads it.
constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag |
                            rapidjson::kParseValidateEncodingFlag;

} // namespace

TTextJSON::TTextJSON(std::string_view TextParse) {
    // The reader takes a NUL byte for the end of its input, so anything after one would pass
    // unseen. A NUL can never be part of valid JSON text anyway.
    if (std::memchr(TextParse.data(), '\0', TextParse.size()))
        throw std::runtime_error("JSON text contains a NUL byte");
    auto document = std::make_unique<rapidjson::Document>();
    document->Parse<kFlags>(TextParse.data(), TextParse.size());
    if (document->HasParseError())
        throw std::runtime_error(std::string("Invalid JSON: ") +
                                 rapidjson::GetParseError_En(document->GetParseError()));
    if (!document->IsObject())
        throw std::runtime_error("JSON text is not an object");
    FJSON = std::move(document);
}

TTextJSON::~TTextJSON() = default;

std::string TTextJSON::Parse(std::string_view Key) {
    auto json = std::move(FJSON); // released on every way out
    if (!json)
        throw std::runtime_error("JSON object already released");
    // Members are searched in their order on the line, so the first of duplicate names wins;
    // comparison covers the whole name with its length, letter case included.
    for (auto m = json->MemberBegin(); m != json->MemberEnd(); ++m) {
        const auto& name = m->name;
        if (name.GetStringLength() != Key.size() ||
            std::memcmp(name.GetString(), Key.data(), Key.size()) != 0)
            continue;
        const auto& value = m->value;
        if (value.IsString()) // strings and, with the flags above, numbers as written
            return std::string(value.GetString(), value.GetStringLength());
        if (value.IsTrue())
            return "true";
        if (value.IsFalse())
            return "false";
        if (value.IsNull())
            return "null";
        return {}; // object or array
    }
    throw std::runtime_error("JSON object has no member '" + std::string(Key) + "'");
}

std::unique_ptr<TTextJSON> TTextJSON::CreateJSON(std::string_view TextParse) {
    return std::make_unique<TTextJSON>(TextParse);
}

} // namespace ferrow
