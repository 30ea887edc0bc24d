#pragma once

#include "FileSystem.h"
#include "SetAsideFile.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ferrow {

class RecordJournal;

// Takes the set-aside records back onto the journal's road once their cause is mended (a short
// date format that was not Russian, say): each record is journaled again under a new number with
// its decided rows, its first number and the retry's id, and only once that is flushed are its
// lines taken out of the file. The journal is the point of no return: a crash before the flush
// leaves the lines, a crash after it leaves the journaled copy, and the lines of a record that
// the journal holds in a retry are taken out before anything is stored (retirement), also when
// the journal is opened after a crash. A refused record comes back with its new error and the
// retry's id, so its older lines can be told from it. Runs on the store's thread, between
// batches. File failures throw AppendFile::Error.
class SetAsideRetry {
public:
    SetAsideRetry(std::string folder, RecordJournal& journal, FileSystem& fs = FileSystem::real());

    // One line a record, the newest of its lines: a record listed twice (a crash between writing
    // its line and its batch's commit) is one record. Lines that are not ours are left out.
    static std::vector<SetAsideFile::Line> records(const std::string& fileText);
    std::vector<SetAsideFile::Line> records();

    struct Outcome {
        std::uint64_t journaled = 0; // records on the journal's road again
        std::uint64_t kept = 0;      // still set aside: the journal did not take them
    };
    Outcome retry();

    // Takes out the lines of the records that the journal holds again. Whoever stores records
    // calls it before each batch and stores nothing while it throws: a record stored while its
    // old line stays would be stored again by the next retry.
    void settle();
    bool settled() const { return m_retire.empty(); }

private:
    RecordJournal& m_journal;
    FileSystem& m_fs;
    std::string m_folder;
    std::string m_path;
    // Records whose lines go, with the retry that journaled them: lines of an older retry go.
    std::map<std::uint64_t, std::uint64_t> m_retire;
    // A write of this run's retry failed after the journal took it: its bytes may yet be read at
    // the next start, so journaling those records again in this run could store them twice.
    bool m_uncertain = false;
};

} // namespace ferrow
