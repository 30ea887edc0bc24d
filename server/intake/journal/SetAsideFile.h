#pragma once

#include "FileSystem.h"
#include "JournalFrame.h"

#include <optional>
#include <string>
#include <vector>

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
    // One line, without writing it. It names the record by its first number ("record") and, for a
    // record that a retry journaled again, that retry ("retry"), so that a record listed twice is
    // known as one.
    static std::string line(const JournalEntry& entry, const std::string& error, const std::string& time);

    // A line read back. A line written before records were named carries only "seq": it is the
    // record's first number, since such a line was never retried.
    struct Line {
        JournalEntry entry;
        std::string error;
        std::string time;
    };
    // Nothing for a line that is not one of ours (torn by a crash, edited by hand).
    static std::optional<Line> parse(const std::string& text);

    // Appends the lines and makes them durable.
    void write(const std::string& lines);
    const std::string& path() const { return m_path; }

private:
    FileSystem& m_fs;
    std::string m_folder;
    std::string m_path;
    bool m_nameDurable = false;
};

} // namespace ferrow
