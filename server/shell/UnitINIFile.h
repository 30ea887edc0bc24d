#pragma once
// CONTRACT (agreed API; the implementer may add members but keeps these signatures).

#include <cstdint>
#include <string>

namespace ferrow {

// The only access to Settings.ini. Texts are UTF-8 inside the program.
class TSettingsINIFile {
public:
    // Path: working directory at this moment + separator + FILE_NAME + ".ini". Touches no file.
    explicit TSettingsINIFile(const std::string& FILE_NAME);

    const std::string& fileName() const;

    std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default) const;
    std::int32_t ReadInteger(const std::string& Section, const std::string& Ident, std::int32_t Default) const;
    // Throw std::runtime_error("Unable to write to <full path>") when the file cannot be written.
    void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, std::int32_t Value);

private:
    std::string m_path;
};

} // namespace ferrow
