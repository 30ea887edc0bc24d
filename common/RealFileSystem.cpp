/*
 * Backs FileSystem with the real disk. File content and folder syncing go through AppendFile,
 * locks through FileLock, and names and folders through std::filesystem with error codes. Each
 * std::filesystem failure goes through fail(), which throws an AppendFile::Error whose kind
 * separates a full disk and refused access from the rest. createFolders is written only against
 * the virtual calls, so a test's FileSystem sees each of its steps.
 */
#include "RealFileSystem.h"

#include "FileLock.h"
#include "Platform.h"

#include <filesystem>
#include <system_error>

namespace ferrow {

namespace fs = std::filesystem;

namespace {

class RealFile : public FileSystem::File {
public:
    explicit RealFile(const std::string& path) : m_file(path) {}
    void append(const char* data, std::size_t size) override { m_file.append(data, size); }
    void sync() override { m_file.sync(); }
    void truncate(std::uint64_t size) override { m_file.truncate(size); }
    std::uint64_t size() const override { return m_file.size(); }

private:
    AppendFile m_file;
};

// Keeps the FileLock alive, so the lock lasts exactly as long as the returned object.
class RealLock : public FileSystem::Lock {
public:
    explicit RealLock(std::unique_ptr<FileLock> lock) : m_lock(std::move(lock)) {}

private:
    std::unique_ptr<FileLock> m_lock;
};

[[noreturn]] void fail(const std::string& what, const std::error_code& code) {
    // ENOSPC maps to DiskFull. EACCES, EROFS and EPERM map to AccessDenied. Every other code maps
    // to Other.
    const AppendFile::Error::Kind kind = code == std::errc::no_space_on_device ? AppendFile::Error::DiskFull
                                         : code == std::errc::permission_denied ||
                                                 code == std::errc::read_only_file_system ||
                                                 code == std::errc::operation_not_permitted
                                             ? AppendFile::Error::AccessDenied
                                             : AppendFile::Error::Other;
    throw AppendFile::Error(what + ": " + code.message(), kind);
}

} // namespace

std::unique_ptr<FileSystem::File> RealFileSystem::openAppend(const std::string& path) {
    return std::make_unique<RealFile>(path);
}

std::string RealFileSystem::readAll(const std::string& path) {
    return AppendFile::readAll(path);
}

std::string RealFileSystem::readRange(const std::string& path, std::uint64_t offset, std::uint64_t size) {
    return AppendFile::readRange(path, offset, size);
}

bool RealFileSystem::exists(const std::string& path) {
    std::error_code error;
    const bool there = fs::exists(Platform::pathFromUtf8(path), error);
    // A missing file is an answer (false), not a failure.
    if (error && error != std::errc::no_such_file_or_directory)
        fail("Cannot look for " + path, error);
    return there;
}

std::vector<std::string> RealFileSystem::list(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The loop stops at the first error, and the throw below discards the names gathered so far.
    // Only bare file names are kept, in the order the system lists them.
    for (fs::directory_iterator item(Platform::pathFromUtf8(folder), error), end; !error && item != end;
         item.increment(error))
        names.push_back(Platform::utf8FromPath(item->path().filename()));
    if (error)
        fail("Cannot read the folder " + folder, error);
    return names;
}

void RealFileSystem::createFolder(const std::string& path) {
    std::error_code error;
    // create_directory reports no error when the folder already exists, which keeps that case
    // silent.
    fs::create_directory(Platform::pathFromUtf8(path), error);
    if (error)
        fail("Cannot create the folder " + path, error);
}

void RealFileSystem::rename(const std::string& from, const std::string& to) {
    std::error_code error;
    fs::rename(Platform::pathFromUtf8(from), Platform::pathFromUtf8(to), error);
    if (error)
        fail("Cannot replace " + to, error);
}

void RealFileSystem::remove(const std::string& path) {
    std::error_code error;
    fs::remove(Platform::pathFromUtf8(path), error);
    if (error && error != std::errc::no_such_file_or_directory)
        fail("Cannot remove " + path, error);
}

void RealFileSystem::syncFolder(const std::string& folder) {
    AppendFile::syncDirectory(folder);
}

std::unique_ptr<FileSystem::Lock> RealFileSystem::tryLock(const std::string& path) {
    // Contention gives nullptr, which is passed on. An error opening the file propagates out of
    // tryAcquire.
    std::unique_ptr<FileLock> lock = FileLock::tryAcquire(path);
    if (!lock)
        return nullptr;
    return std::make_unique<RealLock>(std::move(lock));
}

void FileSystem::createFolders(const std::string& path) {
    const fs::path folder = Platform::pathFromUtf8(path);
    // Recursion stops at the first ancestor that exists. Example: for "a/b/c" with only "a"
    // present, it creates a/b and syncs a, then creates a/b/c and syncs a/b.
    if (exists(path))
        return;
    const fs::path parent = folder.parent_path();
    // A root is its own parent, so this check ends the recursion there.
    if (!parent.empty() && parent != folder)
        createFolders(Platform::utf8FromPath(parent));
    createFolder(path);
    // A bare name such as "data" has an empty parent, so the working directory "." is synced
    // instead.
    syncFolder(parent.empty() ? "." : Platform::utf8FromPath(parent));
}

FileSystem& FileSystem::real() {
    // One instance, built on the first call and shared by every caller after that.
    static RealFileSystem system;
    return system;
}

} // namespace ferrow
