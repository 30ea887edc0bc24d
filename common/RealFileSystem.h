/*
 * Declares the production FileSystem, which overrides each operation of the interface to act on
 * the system's real files. createFolders and real() stay in the base class, and with no members
 * the single instance kept by real() carries no state.
 */
#pragma once

#include "FileSystem.h"

namespace ferrow {

// The system's own files, as FileSystem::real() hands them out.
class RealFileSystem : public FileSystem {
public:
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
};

} // namespace ferrow
