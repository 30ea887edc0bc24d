/*
 * Wraps the real file system so that only journal segment files are watched, and passes every
 * other call straight through. A watched file copies each appended chunk into a pending buffer. On
 * sync it waits while the hold file exists, syncs the real file, and decodes the buffered frames.
 * It then appends one line per entry (rows, a tab, the ninth value) to the list descriptor that
 * the constructor opened and the destructor closes. Watched files keep that descriptor and a
 * reference to the witness's hold path, so they should be gone before the witness is.
 */
#include "DurableWitness.h"

#include "JournalFrame.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace ferrow::test {

// Remembers what was appended since the last flush; a cut drops it, since the journal cuts only
// what failed to be written.
class DurableWitness::WitnessedFile : public File {
public:
    WitnessedFile(std::unique_ptr<File> file, int list, const std::string& hold)
        : m_file(std::move(file)), m_list(list), m_hold(hold) {}

    void append(const char* data, std::size_t size) override {
        m_file->append(data, size);
        m_unflushed.append(data, size);
    }
    void sync() override {
        // An empty hold path never waits; otherwise the file's presence is polled every 5 ms.
        while (!m_hold.empty() && std::filesystem::exists(m_hold))
            ::usleep(5000);
        m_file->sync();
        std::string lines;
        // Payloads that fail to decode are skipped, so their records never reach the list.
        for (std::string_view payload : JournalFrame::scan(m_unflushed).payloads)
            if (const auto entry = JournalFrame::decodeEntry(payload))
                lines += std::to_string(entry->rows) + '\t' + entry->values[8] + '\n';
        m_unflushed.clear();
        // One write, so that a kill tears at most the last line. A line that cannot be written
        // only leaves its record unpromised.
        if (!lines.empty())
            (void)!::write(m_list, lines.data(), lines.size());
    }
    void truncate(std::uint64_t size) override {
        m_file->truncate(size);
        // Drops everything pending, not only the part past the new size.
        m_unflushed.clear();
    }
    std::uint64_t size() const override { return m_file->size(); }

private:
    std::unique_ptr<File> m_file;
    int m_list;
    const std::string& m_hold;
    std::string m_unflushed;
};

DurableWitness::DurableWitness(const std::string& listPath, std::string holdPath)
    : m_real(FileSystem::real()), m_hold(std::move(holdPath)) {
    // O_APPEND places each single write whole at the end, even when several segments share the
    // descriptor.
    m_list = ::open(listPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_list < 0)
        throw std::runtime_error("cannot open the witness list " + listPath);
}

DurableWitness::~DurableWitness() {
    ::close(m_list);
}

std::unique_ptr<FileSystem::File> DurableWitness::openAppend(const std::string& path) {
    auto file = m_real.openAppend(path);
    // Only segments hold records; the ledger and the set-aside file go through unwatched.
    if (std::filesystem::path(path).filename().string().rfind("segment-", 0) != 0)
        return file;
    return std::make_unique<WitnessedFile>(std::move(file), m_list, m_hold);
}

std::string DurableWitness::readAll(const std::string& path) {
    return m_real.readAll(path);
}

std::string DurableWitness::readRange(const std::string& path, std::uint64_t offset, std::uint64_t size) {
    return m_real.readRange(path, offset, size);
}

bool DurableWitness::exists(const std::string& path) {
    return m_real.exists(path);
}

std::vector<std::string> DurableWitness::list(const std::string& folder) {
    return m_real.list(folder);
}

void DurableWitness::createFolder(const std::string& path) {
    m_real.createFolder(path);
}

void DurableWitness::rename(const std::string& from, const std::string& to) {
    m_real.rename(from, to);
}

void DurableWitness::remove(const std::string& path) {
    m_real.remove(path);
}

void DurableWitness::syncFolder(const std::string& folder) {
    m_real.syncFolder(folder);
}

std::unique_ptr<FileSystem::Lock> DurableWitness::tryLock(const std::string& path) {
    return m_real.tryLock(path);
}

} // namespace ferrow::test
