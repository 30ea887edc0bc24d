#include "SetAsideFile.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>

namespace ferrow {

SetAsideFile::SetAsideFile(std::string folder, FileSystem& fs)
    : m_fs(fs), m_folder(std::move(folder)), m_path((std::filesystem::path(m_folder) / fileName()).string()) {
}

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
    text("rows", entry.rows == (UsersRow | ValueRow) ? "users+value"
                 : entry.rows == UsersRow            ? "users"
                                                     : "value");
    text("error", error);
    for (std::size_t i = 0; i < entry.values.size(); ++i)
        text(std::string(RecordKeys[i]).c_str(), entry.values[i]);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

void SetAsideFile::write(const std::string& lines) {
    auto file = m_fs.openAppend(m_path);
    const std::uint64_t before = file->size();
    try {
        file->append(lines.data(), lines.size());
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
