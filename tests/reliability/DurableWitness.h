#pragma once

#include "FileSystem.h"

#include <string>

namespace ferrow::test {

// The system's file system with a witness: each time a journal segment's flush succeeds, the
// records that flush made durable are added to a file outside the journal, one line each (their
// rows, a tab, their SendData). A killed process leaves at most its last line torn, and a record
// flushed just before a kill may be missing from the list; a record on the list is durable. So a
// test can hold the journal to its promise without guessing how long a flush takes.
//
// With a hold file named, a segment's flush waits while that file exists, so that a test can keep
// records between arrival and durability for as long as it needs.
class DurableWitness : public FileSystem {
public:
    explicit DurableWitness(const std::string& listPath, std::string holdPath = {});
    ~DurableWitness() override;
    DurableWitness(const DurableWitness&) = delete;
    DurableWitness& operator=(const DurableWitness&) = delete;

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

private:
    class WitnessedFile;

    FileSystem& m_real;
    int m_list = -1;
    std::string m_hold;
};

} // namespace ferrow::test
