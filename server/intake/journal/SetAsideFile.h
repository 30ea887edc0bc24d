#pragma once

#include "FileSystem.h"
#include "JournalFrame.h"

#include <string>

namespace ferrow {

// Records that the database refused for their own content (a date that does not convert, a
// value the server rejects), kept where an operator can read them: one JSON object a line in
// "set-aside.jsonl" of the journal folder, with the time, the error's text, the rows it was to
// write and its nine values. Appended and flushed before the batch around it commits, so such a
// record is never lost; a crash at that moment may list it twice. Throws AppendFile::Error.
class SetAsideFile {
public:
    explicit SetAsideFile(std::string folder, FileSystem& fs = FileSystem::real());

    static const char* fileName() { return "set-aside.jsonl"; }
    // One line, without writing it.
    static std::string line(const JournalEntry& entry, const std::string& error, const std::string& time);
    // Appends the lines and makes them durable.
    void write(const std::string& lines);

private:
    FileSystem& m_fs;
    std::string m_folder;
    std::string m_path;
    bool m_nameDurable = false;
};

} // namespace ferrow
