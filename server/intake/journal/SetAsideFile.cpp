/*
 * Writes and reads the JSON lines of the set-aside file. line() turns a journal entry, its error
 * and a time into one newline-ended object, and parse() turns such text back into an entry, or
 * into nothing. write() appends a batch of these lines and flushes them, and it syncs the folder
 * the first time a flush succeeds in this object. parse() reads back what line() writes, except
 * that a "record" equal to "seq" with no retry comes back as 0.
 */
#include "SetAsideFile.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>

namespace ferrow {

SetAsideFile::SetAsideFile(std::string folder, FileSystem& fs)
    : m_fs(fs), m_folder(std::move(folder)), m_path((std::filesystem::path(m_folder) / fileName()).string()) {
}

// The keys come in a fixed order, and "retry" is written only when it is nonzero, so a record that
// has never been retried has no "retry" key. "record" holds entry.recordId().
std::string SetAsideFile::line(const JournalEntry& entry, const std::string& error, const std::string& time) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    auto text = [&](const char* key, const std::string& value) {
        writer.Key(key);
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    };
    writer.StartObject();
    text("time", time);
    writer.Key("seq");
    writer.Uint64(entry.seq);
    writer.Key("record");
    writer.Uint64(entry.recordId());
    if (entry.retry != 0) {
        writer.Key("retry");
        writer.Uint64(entry.retry);
    }
    // UsersRow|ValueRow is written as "users+value", UsersRow alone as "users", and every other
    // value as "value". These are the only three texts that parse() accepts.
    text("rows", entry.rows == (UsersRow | ValueRow) ? "users+value"
                 : entry.rows == UsersRow            ? "users"
                                                     : "value");
    text("error", error);
    for (std::size_t i = 0; i < entry.values.size(); ++i)
        text(std::string(RecordKeys[i]).c_str(), entry.values[i]);
    writer.EndObject();
    // The line ends with a newline, so lines can be joined and passed to write() as one string.
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

std::optional<SetAsideFile::Line> SetAsideFile::parse(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject())
        return std::nullopt;
    auto string = [&](const char* key) -> std::optional<std::string> {
        const auto found = document.FindMember(key);
        if (found == document.MemberEnd() || !found->value.IsString())
            return std::nullopt;
        return std::string(found->value.GetString(), found->value.GetStringLength());
    };
    // A key that is missing or not a uint64 reads as 0. An absent "retry" therefore means no
    // retry, and an absent "seq" makes the line rejected.
    auto number = [&](const char* key) -> std::uint64_t {
        const auto found = document.FindMember(key);
        return found != document.MemberEnd() && found->value.IsUint64() ? found->value.GetUint64() : 0;
    };
    Line line;
    line.entry.seq = number("seq");
    line.entry.record = number("record");
    line.entry.retry = number("retry");
    if (line.entry.seq == 0)
        return std::nullopt;
    // Example: seq 7 with record 7 and no retry reads back the same as a line that carries only
    // seq 7, with record 0.
    if (line.entry.record == line.entry.seq && line.entry.retry == 0)
        line.entry.record = 0; // the record as it arrived
    const auto rows = string("rows");
    if (!rows)
        return std::nullopt;
    // Any other text maps to NoRows, and the line is then rejected.
    line.entry.rows = *rows == "users+value" ? (UsersRow | ValueRow)
                      : *rows == "users"     ? UsersRow
                      : *rows == "value"     ? ValueRow
                                             : NoRows;
    if (line.entry.rows == NoRows)
        return std::nullopt;
    // Every value key must be present as a string, or the whole line is dropped.
    for (std::size_t i = 0; i < line.entry.values.size(); ++i) {
        const auto value = string(std::string(RecordKeys[i]).c_str());
        if (!value)
            return std::nullopt;
        line.entry.values[i] = *value;
    }
    // The error and the time are optional and default to empty.
    line.error = string("error").value_or(std::string());
    line.time = string("time").value_or(std::string());
    return line;
}

void SetAsideFile::write(const std::string& lines) {
    auto file = m_fs.openAppend(m_path);
    // The size before anything is appended is where the file is cut back to if the write fails.
    const std::uint64_t before = file->size();
    try {
        // A crash may have left half a line at the end: the new lines start on a line of their
        // own, or the first of them would be unreadable too.
        if (before > 0 && m_fs.readRange(m_path, before - 1, 1) != "\n")
            file->append("\n", 1);
        file->append(lines.data(), lines.size());
        // The lines are flushed before the folder sync, so the name is made durable only for
        // content that is already on disk.
        file->sync();
        // The lines are flushed; the file's name must be as well before the batch commits (once a
        // run: it may have been created by this write, or by one whose folder sync failed).
        if (!m_nameDurable) {
            m_fs.syncFolder(m_folder);
            m_nameDurable = true;
        }
    } catch (const AppendFile::Error&) {
        try {
            file->truncate(before);
        } catch (const AppendFile::Error&) {
        }
        throw;
    }
}

} // namespace ferrow
