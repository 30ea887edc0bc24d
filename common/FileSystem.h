#pragma once

#include "AppendFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ferrow {

// Every step the record journal takes on the disk, and nothing else: the journal, its ledger and
// the set-aside file reach files only through this, so that a test can record each operation,
// fail any one of them on demand, and rebuild every state a crash could leave behind. Production
// passes real(). Failures throw AppendFile::Error with the system's text.
class FileSystem {
public:
    // A file open for appending.
    class File {
    public:
        virtual ~File() = default;
        virtual void append(const char* data, std::size_t size) = 0;
        // Forces what was written to the device (fdatasync): the data, not the file's name.
        virtual void sync() = 0;
        virtual void truncate(std::uint64_t size) = 0;
        virtual std::uint64_t size() const = 0;
    };
    // Held while an exclusive lock on a file lasts.
    class Lock {
    public:
        virtual ~Lock() = default;
    };

    virtual ~FileSystem() = default;

    // Opens or creates the file; existing content is kept.
    virtual std::unique_ptr<File> openAppend(const std::string& path) = 0;
    virtual std::string readAll(const std::string& path) = 0;
    // `size` bytes from `offset`, fewer only where the file ends.
    virtual std::string readRange(const std::string& path, std::uint64_t offset, std::uint64_t size) = 0;
    virtual bool exists(const std::string& path) = 0;
    // Names of the files in a folder.
    virtual std::vector<std::string> list(const std::string& folder) = 0;
    // Creates one folder whose parent exists; nothing when it is there already.
    virtual void createFolder(const std::string& path) = 0;
    // Replaces `to` if it exists.
    virtual void rename(const std::string& from, const std::string& to) = 0;
    // Nothing when the file is already gone.
    virtual void remove(const std::string& path) = 0;
    // Makes creations, renames and removals in the folder durable.
    virtual void syncFolder(const std::string& folder) = 0;
    // An exclusive lock on the file (created if missing) that ends with the returned object or
    // the process; nullptr when another process holds it.
    virtual std::unique_ptr<Lock> tryLock(const std::string& path) = 0;

    // Creates the folder and any missing parents, each one's entry made durable in its parent,
    // so that a crash cannot take away a folder whose files were flushed.
    void createFolders(const std::string& path);

    static FileSystem& real();
};

} // namespace ferrow
