#pragma once

#include <string>
#include <string_view>

namespace ferrow {

// The script that runs the PostgreSQL client on Users.sql and Values.sql. Composition is plain
// text work over three strings: P, the directory of the client; N, the name passed after -U; D,
// the working directory. Nothing is trimmed or checked: the operator sees in the console what
// was typed. Only what the interpreter would otherwise read as its own syntax is escaped: in
// Base.bat a "%" is doubled (N stays unquoted there); in Base.sh every value is single-quoted.
class BatchScript {
public:
    // WindowsBatch is Base.bat for the Windows command interpreter. PosixShell is the same plan
    // as Base.sh for systems without one.
    enum class Flavour { WindowsBatch, PosixShell };

    static Flavour nativeFlavour();
    // "Base.bat" or "Base.sh", relative to the working directory.
    static std::string fileName(Flavour flavour);
    static std::string lineEnd(Flavour flavour);

    // One client command, without its line end: "P\psql.exe" -U N -f "D\<sqlFile>" for Base.bat,
    // 'P/psql' -U 'N' -f 'D/<sqlFile>' for Base.sh.
    static std::string clientCommand(Flavour flavour, std::string_view P, std::string_view N,
                                     std::string_view D, std::string_view sqlFile);
    // The six lines, each with its line end, as UTF-8 text.
    static std::string compose(Flavour flavour, std::string_view P, std::string_view N, std::string_view D);

    // Writes the script into the current working directory, replacing any file of that name, in
    // the system code page. P and N are UTF-8; D is read from the platform at the two command
    // lines. Every step is checked: the first failure throws InOutError and writes nothing
    // more, and a partly written script is removed so that nothing half-made can be started.
    static void write(Flavour flavour, const std::string& P, const std::string& N);

    // Deletes the script from the working directory; a missing or locked file is no error.
    static void remove(Flavour flavour);
};

} // namespace ferrow
