#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace ferrow {

// Takes one named value out of one line's JSON object. An extractor serves exactly one line:
// constructed on the line's text, asked for one key, released.
class TTextJSON {
public:
    // Parses the line as exactly one JSON text whose value is an object, with nothing but JSON
    // whitespace around it. Throws std::runtime_error otherwise.
    explicit TTextJSON(std::string_view TextParse);
    ~TTextJSON();

    TTextJSON(const TTextJSON&) = delete;
    TTextJSON& operator=(const TTextJSON&) = delete;

    // The value text of the first member named exactly `Key`: a string's characters, a number as
    // written, "true"/"false"/"null", empty text for an object or array. Releases FJSON in every
    // case; throws std::runtime_error when no member matches or FJSON was already released.
    std::string Parse(std::string_view Key);

    // The extractor's constructor under its design name.
    static std::unique_ptr<TTextJSON> CreateJSON(std::string_view TextParse);

private:
    std::unique_ptr<rapidjson::Document> FJSON;
};

} // namespace ferrow
