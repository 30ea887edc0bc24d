#pragma once

#include <memory>
#include <string>

namespace ferrow {

// An exclusive, advisory lock on a file for as long as the object lives (flock on POSIX,
// LockFileEx on Windows). The system drops it when the process ends, however it ends, so a
// crashed holder never leaves the folder locked. Two locks on one file conflict even within one
// process.
class FileLock {
public:
    // nullptr when another holder has the lock; AppendFile::Error when the file cannot be opened.
    static std::unique_ptr<FileLock> tryAcquire(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    FileLock() = default;
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

} // namespace ferrow
