#pragma once

#include <string>
#include <string_view>

namespace ferrow {

// The system code page for the 8-bit text files the programs write (Settings.ini when created,
// the saved log, the setup script): the active ANSI code page on Windows, the locale's character
// set elsewhere. Strings inside the programs are UTF-8.
class CodePage {
public:
    // The character set's name as the system gives it ("UTF-8", "CP1251", ...).
    static std::string name();
    // True when the system code page is UTF-8, so conversion is the identity.
    static bool isUtf8();
    // UTF-8 to the system code page; characters it cannot represent become its replacement
    // character ('?'). Invalid UTF-8 sequences are replaced too.
    static std::string fromUtf8(std::string_view utf8);
    // UTF-8 to the code page in which the command interpreter reads a script: the OEM code page
    // on Windows (cmd reads batch files in the console's code page), the locale's elsewhere.
    static std::string fromUtf8ForConsole(std::string_view utf8);
    // System code page to UTF-8.
    static std::string toUtf8(std::string_view bytes);
};

} // namespace ferrow
