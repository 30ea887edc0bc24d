// psql.exe as Base.bat calls it: psql.exe -U <name> -f <file>. Appends its working folder and
// each argument, one per line in UTF-8, to the file named by FERROW_PSQL_RECORD, then runs the
// file's SQL through libpq.dll as that user, with the host, port, password and database from
// PGHOST, PGPORT, PGPASSWORD and PGDATABASE, as psql takes them. Lines that start with a
// backslash are psql's own commands and are left out.
#include "PgConnection.h"
#include "PgLibrary.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(len > 0 ? len - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), len, nullptr, nullptr);
    return out;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(utf8(argv[i]));
    LocalFree(argv);
    wchar_t cwd[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);

    if (const char* record = std::getenv("FERROW_PSQL_RECORD")) {
        std::ofstream out(std::filesystem::path(std::u8string(record, record + std::strlen(record))),
                          std::ios::binary | std::ios::app);
        out << "cwd=" << utf8(cwd) << "\n";
        for (const auto& a : args)
            out << a << "\n";
    }

    std::string user, file;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-U")
            user = args[i + 1];
        else if (args[i] == "-f")
            file = args[i + 1];
    }
    if (file.empty()) {
        std::fprintf(stderr, "psql stand-in: no -f <file>\n");
        return 2;
    }
    std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())), std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "psql stand-in: %s: cannot read\n", file.c_str());
        return 1;
    }
    std::string sql, line;
    while (std::getline(in, line))
        if (!line.starts_with('\\'))
            sql += line + "\n";

    try {
        ferrow::PgConnection connection(ferrow::PgLibrary::load(ferrow::PgLibrary::defaultName()),
                                        {{"host", env("PGHOST")},
                                         {"port", env("PGPORT")},
                                         {"user", user},
                                         {"password", env("PGPASSWORD")},
                                         {"dbname", env("PGDATABASE")}});
        connection.exec(sql);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "psql stand-in: %s\n", e.what());
        return 1;
    }
    return 0;
}
