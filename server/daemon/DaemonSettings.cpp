#include "DaemonSettings.h"

#include "UnitINIFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace ferrow {

namespace {
std::filesystem::path utf8Path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
} // namespace

DaemonSettings DaemonSettings::load() {
    TSettingsINIFile ini("Settings");
    const std::string& path = ini.fileName();
    std::error_code ec;
    const auto kind = std::filesystem::status(utf8Path(path), ec).type();
    if (kind != std::filesystem::file_type::not_found) {
        if (kind != std::filesystem::file_type::regular)
            throw StartError(StartError::Config, "Settings.ini cannot be read: " + path + " is not a file");
        // The profile reader treats an unreadable file as missing; here that would start the
        // server with settings nobody chose.
        std::ifstream file(utf8Path(path), std::ios::binary);
        if (!file)
            throw StartError(StartError::Config,
                             "Settings.ini cannot be read: " + path + ": " + std::strerror(errno));
    }
    DaemonSettings s;
    s.ip = ini.ReadString("TCP_IP", "IP", s.ip);
    // An integer that ReadInteger would replace by the default silently is refused instead.
    const std::string port = ini.ReadString("TCP_PORT", "Port", s.port);
    const std::int32_t parsed = ini.ReadInteger("TCP_PORT", "Port", port == s.port ? 7 : -1);
    if (parsed < 0 || parsed > 65535)
        throw StartError(StartError::Config,
                         "Settings.ini: [TCP_PORT] Port='" + port + "' is not a port number (0 to 65535)");
    s.port = std::to_string(parsed);
    s.nameDataBase = ini.ReadString("BASE", "NameDataBase", s.nameDataBase);
    s.addressBase = ini.ReadString("BASE", "AddressBase", s.addressBase);
    s.portBase = ini.ReadString("BASE", "PortBase", s.portBase);
    return s;
}

} // namespace ferrow
