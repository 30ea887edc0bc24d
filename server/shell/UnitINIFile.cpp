#include "UnitINIFile.h"

#include "IniProfile.h"
#include "Platform.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace ferrow {

namespace fs = std::filesystem;

namespace {

// The whole file as stored; nothing when it does not exist or cannot be read.
std::optional<std::string> readBytes(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

#ifdef _WIN32
std::wstring wide(const fs::path& p) {
    return p.wstring();
}

// A read-only or locked file refuses to be opened for writing; renaming over it would fail later
// anyway, but this keeps the temporary file from being written in vain.
bool writable(const fs::path& path) {
    // Renaming over a read-only file would replace it, and a privileged process (or Wine run by
    // root) may even open it for writing: the attribute itself is the operator's refusal.
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return false;
    HANDLE h =
        CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

// Writes the content to a new file at tmp and flushes it to the disk.
bool writeNewFile(const fs::path& tmp, const std::string& content, const std::optional<fs::path>&) {
    HANDLE h =
        CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
        ok = WriteFile(h, content.data() + done, chunk, &written, nullptr) != 0 && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(h) != 0;
    return CloseHandle(h) != 0 && ok;
}

bool replaceWith(const fs::path& tmp, const fs::path& target) {
    return MoveFileExW(wide(tmp).c_str(), wide(target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
#else
// Renaming over a file ignores the file's own permissions on POSIX, so a read-only (or immutable)
// Settings.ini has to be refused here. Opening without truncating changes nothing.
bool writable(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Writes the content to a new file at tmp and flushes it to the disk. The new file takes the
// permissions and owner of the file it will replace, so that the replacement changes only text.
bool writeNewFile(const fs::path& tmp, const std::string& content, const std::optional<fs::path>& original) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = true;
    struct stat st {};
    if (original && ::stat(original->c_str(), &st) == 0) {
        // Ownership can only be kept by a privileged process; the mode is what matters to readers.
        [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
        ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    }
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

bool replaceWith(const fs::path& tmp, const fs::path& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return false;
    // The rename itself lives in the directory; make it durable too. Failure here loses nothing.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}
#endif

// The temporary file beside the target: removed on every path unless it became the target.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& target) {
#ifdef _WIN32
        const auto id = std::to_wstring(GetCurrentProcessId());
#else
        const auto id = std::to_string(::getpid());
#endif
        m_path = target;
        m_path += ".";
        m_path += id;
        m_path += ".tmp";
    }
    ~TemporaryFile() {
        if (m_created && !m_committed) {
            std::error_code ec;
            fs::remove(m_path, ec);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool write(const std::string& content, const std::optional<fs::path>& original) {
        // A leftover from a process that died before renaming may carry the same name.
        std::error_code ec;
        fs::remove(m_path, ec);
        // Even a failed write may leave a partial file behind, which the destructor removes.
        m_created = true;
        return writeNewFile(m_path, content, original);
    }
    bool replace(const fs::path& target) {
        m_committed = replaceWith(m_path, target);
        return m_committed;
    }

private:
    fs::path m_path;
    bool m_created = false;
    bool m_committed = false;
};

} // namespace

TSettingsINIFile::TSettingsINIFile(const std::string& FILE_NAME) {
    std::string dir = Platform::currentDirectory();
    if (!dir.empty() && dir.back() != Platform::separator())
        dir += Platform::separator();
    m_path = dir + FILE_NAME + ".ini";
}

const std::string& TSettingsINIFile::fileName() const {
    return m_path;
}

std::string TSettingsINIFile::ReadString(const std::string& Section, const std::string& Ident,
                                         const std::string& Default) const {
    const auto bytes = readBytes(Platform::pathFromUtf8(m_path));
    if (!bytes)
        return Default;
    return IniProfile(*bytes).value(Section, Ident).value_or(Default);
}

std::int32_t TSettingsINIFile::ReadInteger(const std::string& Section, const std::string& Ident,
                                           std::int32_t Default) const {
    return IniProfile::toInteger(ReadString(Section, Ident, "")).value_or(Default);
}

void TSettingsINIFile::WriteString(const std::string& Section, const std::string& Ident,
                                   const std::string& Value) {
    const auto failure = [this] { return std::runtime_error("Unable to write to " + m_path); };

    fs::path target = Platform::pathFromUtf8(m_path);
    std::error_code ec;
    // A link keeps pointing at its file: the new content goes where the link leads.
    if (fs::is_symlink(target, ec)) {
        target = fs::weakly_canonical(target, ec);
        if (ec)
            throw failure();
    }

    std::optional<fs::path> original;
    std::string current;
    const auto status = fs::status(target, ec);
    if (fs::exists(status)) {
        if (!fs::is_regular_file(status) || !writable(target))
            throw failure();
        auto bytes = readBytes(target);
        if (!bytes)
            throw failure();
        current = std::move(*bytes);
        original = target;
    } else if (status.type() != fs::file_type::not_found) {
        // Unknown is not missing: writing could destroy what cannot be read.
        throw failure();
    }

    // The new content replaces the old in one step, so a crash or a full disk half-way leaves
    // the old file or the new one, never a truncated one.
    TemporaryFile tmp(target);
    if (!tmp.write(IniProfile(current).withEntry(Section, Ident, Value), original) || !tmp.replace(target))
        throw failure();
}

void TSettingsINIFile::WriteInteger(const std::string& Section, const std::string& Ident,
                                    std::int32_t Value) {
    WriteString(Section, Ident, std::to_string(Value));
}

} // namespace ferrow
