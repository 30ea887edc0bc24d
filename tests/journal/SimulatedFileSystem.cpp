/*
 * Stands in for FileSystem in memory: paths map to inode numbers, inode numbers to contents, and
 * folders are kept by path, all under one mutex. Each change is appended to a log of FsOp entries
 * in the order it happened. Each operation that can fail first takes a running number from
 * m_failable and passes it to the FailWhen rule, which may throw an AppendFile::Error. SimFile
 * objects keep the inode, not the path, so writes still reach the same content after a rename or
 * remove. Locks are entries in m_locks that SimLock's destructor erases.
 */
#include "SimulatedFileSystem.h"

#include <filesystem>

namespace ferrow {

namespace {

// Write, Create and MakeFolder fail as a full disk (DiskFull); every other kind, including reads
// checked as Note, fails as Other.
AppendFile::Error injected(FsOp::Kind kind, const std::string& path) {
    switch (kind) {
    case FsOp::Write:
    case FsOp::Create:
    case FsOp::MakeFolder:
        return AppendFile::Error("Cannot write to " + path + ": No space left on device",
                                 AppendFile::Error::DiskFull);
    default:
        return AppendFile::Error("Cannot open " + path + ": Too many open files", AppendFile::Error::Other);
    }
}

// Reported for a missing file, or a missing parent or folder, as an Other error.
AppendFile::Error missing(const std::string& path) {
    return AppendFile::Error("Cannot open " + path + ": No such file or directory", AppendFile::Error::Other);
}

} // namespace

class SimulatedFileSystem::SimFile : public FileSystem::File {
public:
    SimFile(SimulatedFileSystem& fs, std::string path, std::uint64_t inode)
        : m_fs(fs), m_path(std::move(path)), m_inode(inode) {}

    // maybeFail runs before any change, so an injected failure leaves the content and the log
    // untouched; the op records the old size as the write's offset.
    void append(const char* data, std::size_t size) override {
        std::lock_guard lock(m_fs.m_mutex);
        m_fs.maybeFail(FsOp::Write, m_path);
        std::string& content = m_fs.m_data[m_inode];
        FsOp op{FsOp::Write, m_path, {}, m_inode, content.size(), std::string(data, size), 0};
        content.append(data, size);
        m_fs.record(std::move(op));
    }
    // Nothing changes in memory; the log entry marks where the sync fell among the writes.
    void sync() override {
        std::lock_guard lock(m_fs.m_mutex);
        m_fs.maybeFail(FsOp::Sync, m_path);
        m_fs.record(FsOp{FsOp::Sync, m_path, {}, m_inode, 0, {}, 0});
    }
    // Growing pads with zero bytes; the logged offset is the new size.
    void truncate(std::uint64_t size) override {
        std::lock_guard lock(m_fs.m_mutex);
        m_fs.maybeFail(FsOp::Truncate, m_path);
        m_fs.m_data[m_inode].resize(static_cast<std::size_t>(size), '\0');
        m_fs.record(FsOp{FsOp::Truncate, m_path, {}, m_inode, size, {}, 0});
    }
    // This call is not failable and does not advance the operation count.
    std::uint64_t size() const override {
        std::lock_guard lock(m_fs.m_mutex);
        return m_fs.m_data[m_inode].size();
    }

private:
    SimulatedFileSystem& m_fs;
    std::string m_path;
    // Data is looked up by inode, so a renamed or removed path still reaches its content.
    std::uint64_t m_inode;
};

namespace {
// Keeps references to the file system's mutex and lock map, so it must not outlive that
// SimulatedFileSystem.
class SimLock : public FileSystem::Lock {
public:
    SimLock(std::mutex& mutex, std::map<std::string, bool>& locks, std::string path)
        : m_mutex(mutex), m_locks(locks), m_path(std::move(path)) {}
    // Erasing the path lets the next tryLock on it succeed.
    ~SimLock() override {
        std::lock_guard lock(m_mutex);
        m_locks.erase(m_path);
    }

private:
    std::mutex& m_mutex;
    std::map<std::string, bool>& m_locks;
    std::string m_path;
};
} // namespace

SimulatedFileSystem::SimulatedFileSystem() {
    // The root always exists, so "/" and relative names have a parent.
    m_folders["/"] = true;
}

// Seeded files get fresh inodes in path order (map order) and nothing is logged; seeded folders
// need no existing parent.
SimulatedFileSystem::SimulatedFileSystem(const Image& image) : SimulatedFileSystem() {
    for (const std::string& folder : image.folders)
        m_folders[normal(folder)] = true;
    for (const auto& [path, content] : image.files) {
        const std::uint64_t inode = m_nextInode++;
        m_files[normal(path)] = inode;
        m_data[inode] = content;
    }
}

// For example "/j/./Journal/" becomes "/j/Journal/" and then "/j/Journal"; a path of just "/"
// keeps its slash.
std::string SimulatedFileSystem::normal(const std::string& path) {
    std::string text = std::filesystem::path(path).lexically_normal().generic_string();
    if (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// "/j" has parent "/", and a bare name has an empty parent_path, which is mapped to "/".
std::string SimulatedFileSystem::parentOf(const std::string& path) {
    const std::string parent = std::filesystem::path(normal(path)).parent_path().generic_string();
    return parent.empty() ? "/" : parent;
}

// An empty rule turns failures off, since maybeFail tests m_failWhen before calling it.
void SimulatedFileSystem::failWhen(FailWhen rule) {
    std::lock_guard lock(m_mutex);
    m_failWhen = std::move(rule);
}

// The kind is stored in the data field; notes are never failable.
void SimulatedFileSystem::note(const std::string& kind, std::uint64_t value) {
    std::lock_guard lock(m_mutex);
    record(FsOp{FsOp::Note, {}, {}, 0, 0, kind, value});
}

std::vector<FsOp> SimulatedFileSystem::log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

// Counts every number handed out so far, including those of operations that then failed.
std::uint64_t SimulatedFileSystem::failableOps() const {
    std::lock_guard lock(m_mutex);
    return m_failable;
}

SimulatedFileSystem::Image SimulatedFileSystem::image() const {
    std::lock_guard lock(m_mutex);
    Image image;
    for (const auto& [folder, present] : m_folders)
        image.folders.push_back(folder);
    for (const auto& [path, inode] : m_files)
        image.files[path] = m_data.at(inode);
    return image;
}

void SimulatedFileSystem::maybeFail(FsOp::Kind kind, const std::string& path) {
    // Numbers start at 0 and are taken before the rule is asked, so a failed operation still uses
    // its number.
    const std::uint64_t number = m_failable++;
    if (m_failWhen && m_failWhen(number, kind, path))
        throw injected(kind, path);
}

void SimulatedFileSystem::record(FsOp op) {
    m_log.push_back(std::move(op));
}

std::unique_ptr<FileSystem::File> SimulatedFileSystem::openAppend(const std::string& path) {
    // normal is static and touches no shared state, so it runs before the lock.
    const std::string name = normal(path);
    std::lock_guard lock(m_mutex);
    maybeFail(FsOp::Create, name);
    if (!m_folders.count(parentOf(name)))
        throw missing(name);
    auto found = m_files.find(name);
    // An existing file is reopened as it stands, with no truncation and no log entry; only a new
    // file is logged as Create.
    if (found == m_files.end()) {
        const std::uint64_t inode = m_nextInode++;
        m_files[name] = inode;
        // operator[] creates empty content for the new inode.
        m_data[inode];
        record(FsOp{FsOp::Create, name, {}, inode, 0, {}, 0});
        found = m_files.find(name);
    }
    return std::make_unique<SimFile>(*this, name, found->second);
}

std::string SimulatedFileSystem::readAll(const std::string& path) {
    const std::string name = normal(path);
    std::lock_guard lock(m_mutex);
    // Reads are checked under the Note kind, so they use numbers and can be made to fail.
    maybeFail(FsOp::Note, name);
    const auto found = m_files.find(name);
    if (found == m_files.end())
        throw missing(name);
    return m_data[found->second];
}

std::string SimulatedFileSystem::readRange(const std::string& path, std::uint64_t offset,
                                           std::uint64_t size) {
    const std::string name = normal(path);
    std::lock_guard lock(m_mutex);
    maybeFail(FsOp::Note, name);
    const auto found = m_files.find(name);
    if (found == m_files.end())
        throw missing(name);
    const std::string& content = m_data[found->second];
    // An offset at or past the end gives an empty string; substr shortens a size that runs past
    // the end.
    if (offset >= content.size())
        return {};
    return content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

bool SimulatedFileSystem::exists(const std::string& path) {
    const std::string name = normal(path);
    std::lock_guard lock(m_mutex);
    // Not failable; a name counts when it is either a file or a folder.
    return m_files.count(name) > 0 || m_folders.count(name) > 0;
}

std::vector<std::string> SimulatedFileSystem::list(const std::string& folder) {
    const std::string name = normal(folder);
    std::lock_guard lock(m_mutex);
    maybeFail(FsOp::Note, name);
    if (!m_folders.count(name))
        throw missing(name);
    std::vector<std::string> names;
    // Only files directly in the folder are listed, never folders, in path order.
    for (const auto& [path, inode] : m_files)
        if (parentOf(path) == name)
            names.push_back(std::filesystem::path(path).filename().generic_string());
    return names;
}

void SimulatedFileSystem::createFolder(const std::string& path) {
    const std::string name = normal(path);
    std::lock_guard lock(m_mutex);
    maybeFail(FsOp::MakeFolder, name);
    // An existing folder returns quietly after the failure check; otherwise its parent must
    // already exist, since nothing is created recursively.
    if (m_folders.count(name))
        return;
    if (!m_folders.count(parentOf(name)))
        throw missing(name);
    m_folders[name] = true;
    record(FsOp{FsOp::MakeFolder, name, {}, 0, 0, {}, 0});
}

void SimulatedFileSystem::rename(const std::string& from, const std::string& to) {
    const std::string source = normal(from);
    const std::string target = normal(to);
    std::lock_guard lock(m_mutex);
    // The failure rule sees the target path; a file already at the target loses its mapping to the
    // moved inode.
    maybeFail(FsOp::Rename, target);
    const auto found = m_files.find(source);
    if (found == m_files.end())
        throw missing(source);
    const std::uint64_t inode = found->second;
    m_files.erase(found);
    m_files[target] = inode;
    record(FsOp{FsOp::Rename, source, target, inode, 0, {}, 0});
}

void SimulatedFileSystem::remove(const std::string& path) {
    const std::string name = normal(path);
    std::lock_guard lock(m_mutex);
    maybeFail(FsOp::Remove, name);
    const auto found = m_files.find(name);
    // Removing a missing file does nothing; the content stays in m_data for any SimFile still open
    // on it.
    if (found == m_files.end())
        return;
    record(FsOp{FsOp::Remove, name, {}, found->second, 0, {}, 0});
    m_files.erase(found);
}

void SimulatedFileSystem::syncFolder(const std::string& folder) {
    const std::string name = normal(folder);
    std::lock_guard lock(m_mutex);
    maybeFail(FsOp::SyncFolder, name);
    if (!m_folders.count(name))
        throw missing(name);
    // Nothing changes in memory; the folder must exist, and only the log records the sync.
    record(FsOp{FsOp::SyncFolder, name, {}, 0, 0, {}, 0});
}

std::unique_ptr<FileSystem::Lock> SimulatedFileSystem::tryLock(const std::string& path) {
    const std::string name = normal(path);
    std::lock_guard lock(m_mutex);
    // Not failable; a path already locked gives null instead of waiting.
    if (m_locks.count(name))
        return nullptr;
    m_locks[name] = true;
    return std::make_unique<SimLock>(m_mutex, m_locks, name);
}

} // namespace ferrow
