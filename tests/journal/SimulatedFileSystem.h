#pragma once

#include "FileSystem.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ferrow {

// One step on the simulated disk, or a note from the workload (what it promised, what the
// database committed) in the same order, so that a crash state knows what was promised before it.
struct FsOp {
    enum Kind { Create, Write, Sync, Truncate, Rename, Remove, MakeFolder, SyncFolder, Note };
    Kind kind = Note;
    std::string path;   // normalised
    std::string target; // Rename: the new name
    std::uint64_t inode = 0;
    std::uint64_t offset = 0; // Write: where; Truncate: the new size
    std::string data;         // Write: the bytes; Note: its kind
    std::uint64_t value = 0;  // Note: its number
};

// Files and folders in memory, with every operation recorded in order. Reads see what the
// program wrote, as on a running system; what a crash may leave is built afterwards from the
// log by CrashStates. One operation may be made to fail, as a full disk or an exhausted
// descriptor table would. Folders are created with their parents' entries durable when seeded.
class SimulatedFileSystem : public FileSystem {
public:
    // Which operation fails: called with the operation's running number (among the ones that
    // can fail) and its kind; true makes it throw.
    using FailWhen = std::function<bool(std::uint64_t number, FsOp::Kind kind, const std::string& path)>;

    SimulatedFileSystem();
    // A file system as a crash left it: folders and files with their content, all durable.
    struct Image {
        std::vector<std::string> folders;
        std::map<std::string, std::string> files;
    };
    explicit SimulatedFileSystem(const Image& image);

    void failWhen(FailWhen rule);
    void note(const std::string& kind, std::uint64_t value);
    std::vector<FsOp> log() const;
    std::uint64_t failableOps() const;
    Image image() const; // everything as it is now

    std::unique_ptr<File> openAppend(const std::string& path) override;
    std::string readAll(const std::string& path) override;
    std::string readRange(const std::string& path, std::uint64_t offset, std::uint64_t size) override;
    bool exists(const std::string& path) override;
    std::vector<std::string> list(const std::string& folder) override;
    void createFolder(const std::string& path) override;
    void rename(const std::string& from, const std::string& to) override;
    void remove(const std::string& path) override;
    void syncFolder(const std::string& folder) override;
    std::unique_ptr<Lock> tryLock(const std::string& path) override;

    static std::string normal(const std::string& path);
    static std::string parentOf(const std::string& path);

private:
    class SimFile;
    friend class SimFile;

    void maybeFail(FsOp::Kind kind, const std::string& path); // under m_mutex
    void record(FsOp op);                                     // under m_mutex

    mutable std::mutex m_mutex;
    std::map<std::string, std::uint64_t> m_files; // path -> inode
    std::map<std::string, bool> m_folders;
    std::map<std::uint64_t, std::string> m_data;
    std::map<std::string, bool> m_locks;
    std::uint64_t m_nextInode = 1;
    std::uint64_t m_failable = 0;
    FailWhen m_failWhen;
    std::vector<FsOp> m_log;
};

} // namespace ferrow
