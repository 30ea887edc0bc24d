#pragma once

#include <stdexcept>
#include <string>

namespace ferrow {

// A start-up fault with the text to print and the process's exit code (sysexits.h values, so a
// service manager can tell a configuration error from a passing one).
class StartError : public std::runtime_error {
public:
    enum Code { Usage = 64, Unavailable = 69, CannotCreate = 73, Config = 78 };
    StartError(Code code, const std::string& text) : std::runtime_error(text), m_code(code) {}
    Code code() const { return m_code; }

private:
    Code m_code;
};

// What the headless server reads from Settings.ini in its working folder, with FerrowServer's
// defaults for what is missing. Unlike the window, which falls back to defaults silently, it
// refuses a file it cannot read or a value it cannot use: nobody would see the window's fallback.
struct DaemonSettings {
    std::string ip = "127.0.0.1";
    std::string port = "7";
    std::string nameDataBase = "postgres";
    std::string addressBase = "localhost";
    std::string portBase = "5432";

    // Throws StartError(Config).
    static DaemonSettings load();
};

} // namespace ferrow
