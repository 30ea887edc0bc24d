#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    struct Member {
        std::string name;
        std::string value; // the value text
    };

private:
    // The line's object as its members in their order on the line, each with its value text.
    // Nested values are never built: only their member's empty text counts, so what the
    // extractor holds stays within the size of the line.
    std::optional<std::vector<Member>> FJSON;
};

} // namespace ferrow
