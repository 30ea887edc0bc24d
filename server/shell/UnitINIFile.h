#pragma once
// Agreed interface: the shell codes against these signatures; members may be added.

#include <cstdint>
#include <string>

namespace ferrow {

// The only access to Settings.ini. Texts are UTF-8 inside the program. The object holds nothing
// but the path: every read goes to the file, every write reaches the file before it returns.
class TSettingsINIFile {
public:
    // Path: working directory at this moment + separator + FILE_NAME + ".ini". Touches no file.
    explicit TSettingsINIFile(const std::string& FILE_NAME);

    const std::string& fileName() const;

    // Default when the file, the section or the key is missing; an existing empty value stays
    // empty. Never fails and never creates anything.
    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // Default also when the value is not an integer of the accepted forms or is out of range.
    std::int32_t ReadInteger(const std::string& Section, const std::string& Ident,
                             std::int32_t Default) const;
    // Adds or replaces one entry; the file is replaced as a whole in one step, so it is never
    // left half-written. Throw std::runtime_error("Unable to write to <full path>") when the file
    // cannot be written; the file then stays as it was.
    void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, std::int32_t Value);

private:
    std::string m_path;
};

} // namespace ferrow
