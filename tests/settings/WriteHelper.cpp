// Performs one settings write in a given working directory and reports the outcome:
//   settings_write_helper <directory> <section> <key> <value>
// Exit code 0 after a write, 3 with the error's text on standard output after a failure.
#include "UnitINIFile.h"

#include <clocale>
#include <filesystem>
#include <iostream>
#include <stdexcept>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: settings_write_helper <directory> <section> <key> <value>\n";
        return 2;
    }
    std::setlocale(LC_ALL, "");
    std::filesystem::current_path(argv[1]);
    try {
        ferrow::TSettingsINIFile settings("Settings");
        settings.WriteString(argv[2], argv[3], argv[4]);
    } catch (const std::runtime_error& e) {
        std::cout << e.what();
        return 3;
    }
    return 0;
}
