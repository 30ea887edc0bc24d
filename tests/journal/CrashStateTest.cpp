// The journal against every state a crash can leave, and against every single failing step.
// A workload (appends from several threads, group flushes, batches begun, committed, left in
// doubt and rolled back, set-aside records and their retry, segment rotation and removal, ledger
// compaction, a reopen) runs once on a recording file system. From its log every crash state is built and
// opened by the journal's real recovery, then checked: every record promised durable is stored
// or waiting exactly once with its rows, no number is given out twice, nothing is misread, and
// the journal goes on working. Then the workload runs again once for every step it takes, with
// that step failing, and the same promises are checked at its end.
// FERROW_CRASH_SEED and FERROW_CRASH_RANDOM (random mixes a prefix) widen the run; the soak
// script sets them.

#include "CrashStates.h"
#include "FirstRecordRule.h"
#include "JournalFrame.h"
#include "RecordJournal.h"
#include "SetAsideFile.h"
#include "SetAsideRetry.h"
#include "SimulatedFileSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace ferrow {
namespace {

const std::string kFolder = "/data/Journal";

SimulatedFileSystem::Image startImage() {
    return {{"/", "/data"}, {}};
}

JournalOptions optionsFor(FileSystem& fs) {
    JournalOptions options;
    options.segmentSize = 700;     // a new segment every few records
    options.ledgerCompactAt = 150; // a compaction every few batches
    options.gather = std::chrono::milliseconds(0);
    options.fileSystem = &fs;
    return options;
}

// Every fifth record is refused by the database for its own content and set aside. Once the
// cause is mended, most of them are stored when retried; a third are refused again.
bool refusedForGood(std::uint64_t id) {
    return id % 15 == 3;
}
bool refusedByDatabase(const JournalEntry& entry) {
    const std::uint64_t id = std::stoull(entry.values[6].substr(1));
    return id % 5 == 3 && (entry.retry == 0 || refusedForGood(id));
}

RecordValues recordValues(int id) {
    // Two people, so that the first-record rule gives users rows, value rows and no rows at all.
    return {"Имя",
            "Фамилия",
            "",
            "01.02.1990",
            "М",
            "+7",
            "e" + std::to_string(id),
            id % 4 == 1 ? "G2" : "G1",
            id % 6 == 5 ? "" : "r" + std::to_string(id)};
}

// Records are told apart by their own id, not by their number: a number that never reached the
// disk may be given out again after a failed write.
std::uint64_t idOf(const JournalEntry& entry) {
    return std::stoull(entry.values[6].substr(1));
}

// What the database holds: the records committed by each transaction, by their ids.
struct Database {
    std::map<std::string, std::vector<std::uint64_t>> committed;
    std::uint64_t transactions = 0;
};

// The store's side as the record store plays it: settle a batch in doubt, read a batch, begin it
// in the ledger, set aside the refused records, commit, mark it stored. Any step may throw; the
// next call starts over as the store's next drain would.
class StoreModel {
public:
    StoreModel(SimulatedFileSystem& fs, Database& db) : m_fs(fs), m_db(db) {}

    enum Ending { Commit, CommitAnswerLost, RollBack };

    // False when nothing was waiting.
    bool drainOnce(RecordJournal& journal, SetAsideFile& setAside, SetAsideRetry& retry,
                   Ending ending = Commit) {
        retry.settle();
        if (const auto doubt = journal.inDoubt()) {
            if (m_db.committed.count(doubt->transaction)) {
                journal.markStored(doubt->through, 0);
            } else {
                journal.abandonInDoubt();
            }
        }
        const std::vector<JournalEntry> batch = journal.read(journal.storedThrough(), 3);
        if (batch.empty())
            return false;
        const std::string transaction = "t" + std::to_string(++m_db.transactions);
        journal.beginBatch(batch.back().seq, transaction);
        std::vector<std::uint64_t> rows;
        std::string lines;
        for (const JournalEntry& entry : batch) {
            if (entry.rows == NoRows)
                continue;
            if (refusedByDatabase(entry))
                lines += SetAsideFile::line(entry, "refused", "2026-12-13 08:00:00");
            else
                rows.push_back(idOf(entry));
        }
        if (ending == RollBack) {
            journal.abandonInDoubt();
            return true;
        }
        if (!lines.empty()) {
            try {
                setAside.write(lines);
            } catch (const AppendFile::Error&) {
                journal.abandonInDoubt();
                throw;
            }
        }
        m_db.committed[transaction] = rows;
        m_fs.note("commit", m_db.transactions);
        if (ending == Commit)
            journal.markStored(batch.back().seq, batch.size());
        return true;
    }

    // Drains until nothing waits; failures are retried, a bounded number of times.
    void drainAll(RecordJournal& journal, SetAsideFile& setAside, SetAsideRetry& retry) {
        int failures = 0;
        for (;;) {
            try {
                if (!drainOnce(journal, setAside, retry))
                    return;
            } catch (const AppendFile::Error&) {
                if (++failures > 20)
                    throw;
            }
        }
    }

private:
    SimulatedFileSystem& m_fs;
    Database& m_db;
};

// What the recording run did, for the checks.
struct WorkloadRun {
    std::vector<FsOp> log;
    Database db;
    // Every record the journal wrote, as it wrote it, by its id and the retry that wrote it.
    std::map<std::pair<std::uint64_t, std::uint64_t>, JournalEntry> byId;
    std::set<std::uint64_t> finalSetAside; // what the file lists at the end
    std::uint64_t failableSteps = 0;
};

// The workload. With `failAt`, the failable step of that number throws once.
WorkloadRun runWorkload(std::optional<std::uint64_t> failAt) {
    SimulatedFileSystem fs(startImage());
    if (failAt)
        fs.failWhen(
            [at = *failAt](std::uint64_t number, FsOp::Kind, const std::string&) { return number == at; });
    WorkloadRun run;
    StoreModel store(fs, run.db);
    std::atomic<int> nextId{1};
    auto appendFromThreads = [&](RecordJournal& journal, FirstRecordRule& rule, int perThread) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < perThread; ++i)
                    journal.append(rule, recordValues(nextId++));
            });
        for (auto& thread : threads)
            thread.join();
        journal.flush();
    };
    // Runs a retry of the set-aside records; a failure leaves them for the next.
    auto retrySetAside = [&](SetAsideRetry& retry) {
        try {
            retry.retry();
        } catch (const AppendFile::Error&) {
        }
        fs.note("retried", 0);
    };
    auto session = [&](int rounds, bool last) {
        RecordJournal journal(kFolder, optionsFor(fs));
        SetAsideFile setAside(kFolder, fs);
        SetAsideRetry retry(kFolder, journal, fs);
        FirstRecordRule rule;
        journal.setOnDurable([&] { fs.note("durable", journal.durableThrough()); });
        for (int round = 0; round < rounds; ++round) {
            if (round == 2)
                retrySetAside(retry); // between batches, as the store does it
            appendFromThreads(journal, rule, 2);
            const StoreModel::Ending ending = round % 4 == 1   ? StoreModel::CommitAnswerLost
                                              : round % 4 == 3 ? StoreModel::RollBack
                                                               : StoreModel::Commit;
            for (int batch = 0; batch < 2; ++batch) {
                try {
                    store.drainOnce(journal, setAside, retry, batch == 0 ? ending : StoreModel::Commit);
                } catch (const AppendFile::Error&) {
                }
            }
        }
        if (last) {
            store.drainAll(journal, setAside, retry);
            if (rounds == 0) {
                retrySetAside(retry);
                store.drainAll(journal, setAside, retry);
            }
        }
    };
    session(6, false);
    session(5, true); // a reopen: the second run goes on from what the first left, and retries
    // The next start, with nothing failing: what any earlier step's failure held back is stored.
    fs.failWhen(nullptr);
    session(0, true);
    run.log = fs.log();
    {
        std::set<std::uint64_t> listed;
        const std::string path = kFolder + "/" + SetAsideFile::fileName();
        for (const auto& line : SetAsideRetry::records(fs.exists(path) ? fs.readAll(path) : std::string()))
            listed.insert(std::stoull(line.entry.values[6].substr(1)));
        run.finalSetAside = listed;
    }
    run.failableSteps = fs.failableOps();
    // Every record the journal took, from the log's own writes.
    for (const FsOp& op : run.log) {
        if (op.kind != FsOp::Write || op.path.find("/segment-") == std::string::npos)
            continue;
        for (std::string_view payload : JournalFrame::scan(op.data).payloads)
            if (auto entry = JournalFrame::decodeEntry(payload))
                run.byId.emplace(std::make_pair(idOf(*entry), entry->retry), *entry);
    }
    return run;
}

// When each record (by id) became durable: the index of the durability note that followed the flush of
// the write that held it. A write whose flush failed, and was cut back, promised nothing.
std::map<std::uint64_t, std::size_t> promisedAt(const std::vector<FsOp>& log) {
    std::map<std::uint64_t, std::vector<std::uint64_t>> unsynced; // inode -> records written since its flush
    std::vector<std::uint64_t> flushed;
    std::map<std::uint64_t, std::size_t> result;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const FsOp& op = log[i];
        if (op.kind == FsOp::Write && op.path.find("/segment-") != std::string::npos) {
            for (std::string_view payload : JournalFrame::scan(op.data).payloads)
                if (auto entry = JournalFrame::decodeEntry(payload))
                    unsynced[op.inode].push_back(idOf(*entry));
        } else if (op.kind == FsOp::Truncate) {
            unsynced.erase(op.inode);
        } else if (op.kind == FsOp::Sync) {
            auto& seqs = unsynced[op.inode];
            flushed.insert(flushed.end(), seqs.begin(), seqs.end());
            seqs.clear();
        } else if (op.kind == FsOp::Note && op.data == "durable") {
            for (std::uint64_t seq : flushed)
                result.emplace(seq, i);
            flushed.clear();
        }
    }
    return result;
}

bool promisedBefore(const std::map<std::uint64_t, std::size_t>& promised, std::uint64_t id,
                    std::size_t prefix) {
    const auto found = promised.find(id);
    return found != promised.end() && found->second < prefix;
}

std::string describeLog(const std::vector<FsOp>& log, std::size_t prefix) {
    static const char* names[] = {"create", "write", "sync",    "truncate", "rename",
                                  "remove", "mkdir", "syncdir", "note"};
    std::ostringstream text;
    for (std::size_t i = prefix > 40 ? prefix - 40 : 0; i < prefix; ++i) {
        const FsOp& op = log[i];
        text << "  #" << i << " " << names[op.kind] << " " << (op.kind == FsOp::Note ? op.data : op.path);
        if (op.kind == FsOp::Rename)
            text << " -> " << op.target;
        if (op.kind == FsOp::Write)
            text << " @" << op.offset << " +" << op.data.size();
        if (op.kind == FsOp::Truncate)
            text << " to " << op.offset;
        if (op.kind == FsOp::Note)
            text << " " << op.value;
        text << "\n";
    }
    return text.str();
}

// The highest number any file of the state names or holds.
std::uint64_t highestUsed(const SimulatedFileSystem::Image& image) {
    std::uint64_t highest = 0;
    for (const auto& [path, content] : image.files) {
        const std::size_t at = path.find("/segment-");
        const bool ledger = path.find("ledger.jnl") != std::string::npos;
        if (at != std::string::npos) {
            try {
                highest = std::max<std::uint64_t>(highest, std::stoull(path.substr(at + 9)));
            } catch (const std::exception&) {
            }
        }
        if (at == std::string::npos && !ledger)
            continue;
        for (std::string_view payload : JournalFrame::scan(content).payloads) {
            if (auto entry = JournalFrame::decodeEntry(payload))
                highest = std::max(highest, entry->seq);
            else if (auto mark = JournalFrame::decodeMark(payload))
                highest = std::max(highest, mark->through);
        }
    }
    return highest;
}

// The ids of the records in the set-aside file.
std::set<std::uint64_t> setAsideIds(const SimulatedFileSystem::Image& image) {
    std::set<std::uint64_t> seqs;
    const auto found = image.files.find(kFolder + "/" + SetAsideFile::fileName());
    if (found == image.files.end())
        return seqs;
    std::istringstream lines(found->second);
    for (std::string line; std::getline(lines, line);) {
        // A torn last line is not a listing: the file's reader skips it, and so does this.
        const std::size_t at = line.find("\"EMail\":\"e");
        if (at != std::string::npos && !line.empty() && line.back() == '}')
            seqs.insert(std::stoull(line.substr(at + 10)));
    }
    return seqs;
}

// Opens the state with the journal's own recovery and checks it; the first broken promise, or
// an empty text.
std::string checkState(const WorkloadRun& run, const SimulatedFileSystem::Image& image, std::size_t prefix,
                       bool damaged) {
    const auto promised = promisedAt(run.log);
    std::set<std::string> committed;
    for (std::size_t i = 0; i < prefix; ++i) {
        const FsOp& op = run.log[i];
        if (op.kind == FsOp::Note && op.data == "commit")
            committed.insert("t" + std::to_string(op.value));
    }
    std::map<std::uint64_t, int> inDatabase; // by id
    for (const std::string& transaction : committed)
        for (std::uint64_t id : run.db.committed.at(transaction))
            ++inDatabase[id];
    const std::set<std::uint64_t> setAside = setAsideIds(image);
    const std::uint64_t used = highestUsed(image);

    SimulatedFileSystem fs(image);
    Database db;
    db.transactions = 1000000;
    for (const std::string& transaction : committed)
        db.committed[transaction] = run.db.committed.at(transaction);
    StoreModel store(fs, db);
    RecordJournal journal(kFolder, optionsFor(fs));
    SetAsideFile setAsideFile(kFolder, fs);
    SetAsideRetry retry(kFolder, journal, fs);
    if (journal.state().problem != JournalState::None)
        return "the journal cannot be used after the crash: " + journal.state().problemText;

    // Settle, then take stock of what waits.
    std::map<std::uint64_t, int> waiting;
    try {
        if (const auto doubt = journal.inDoubt()) {
            if (db.committed.count(doubt->transaction))
                journal.markStored(doubt->through, 0);
            else
                journal.abandonInDoubt();
        }
        for (std::uint64_t after = journal.storedThrough();;) {
            const auto entries = journal.read(after, 100);
            if (entries.empty())
                break;
            for (const JournalEntry& entry : entries) {
                const auto known = run.byId.find(std::make_pair(idOf(entry), entry.retry));
                if (known == run.byId.end() || known->second.values != entry.values ||
                    known->second.rows != entry.rows || known->second.seq != entry.seq)
                    return "record " + std::to_string(entry.seq) + " read back as something it never was";
                if (entry.seq <= after)
                    return "record " + std::to_string(entry.seq) + " read out of order";
                ++waiting[idOf(entry)];
                after = entry.seq;
            }
        }
    } catch (const AppendFile::Error& error) {
        return std::string("reading after the crash failed: ") + error.what();
    }
    for (const auto& [key, entry] : run.byId) {
        const std::uint64_t id = key.first;
        if (key.second != 0)
            continue; // a retried copy: counted with the record it copies
        const std::uint64_t seq = entry.seq;
        const int stored = inDatabase.count(id) ? inDatabase[id] : 0;
        const int queued = waiting.count(id) ? waiting[id] : 0;
        const bool refused = entry.rows == NoRows || refusedByDatabase(entry);
        if (stored + queued > 1)
            return "record " + std::to_string(seq) + " would be stored twice";
        if (damaged)
            continue; // what the bad sector held is gone
        const bool wasPromised = promisedBefore(promised, id, prefix);
        if (wasPromised && !refused && stored + queued != 1)
            return "record " + std::to_string(seq) + " was promised durable and is lost";
        if (wasPromised && refused && entry.rows != NoRows && !queued && !stored && !setAside.count(id))
            return "set-aside record " + std::to_string(seq) + " is lost";
    }

    // The journal goes on: new records get new numbers and all of them are stored.
    FirstRecordRule rule;
    std::set<std::string> fresh;
    for (int id = 900001; id <= 900006; ++id) {
        RecordValues values = recordValues(id);
        values[7] = "G9";
        values[8] = "r" + std::to_string(id);
        journal.append(rule, values);
        fresh.insert(values[8]);
    }
    journal.flush();
    std::uint64_t expected = 0; // rows the drain below must commit: what waits, and the new records
    try {
        const auto next = journal.read(journal.storedThrough(), 1000);
        std::size_t freshSeen = 0;
        for (const JournalEntry& entry : next) {
            if (fresh.count(entry.values[8])) {
                ++freshSeen;
                if (entry.seq <= used)
                    return "a new record got number " + std::to_string(entry.seq) +
                           ", already used by the crashed run";
            } else if (!waiting.count(idOf(entry))) {
                return "record " + std::to_string(entry.seq) + " appeared after the crash was settled";
            }
            if (entry.rows != NoRows && !refusedByDatabase(entry))
                ++expected;
        }
        if (freshSeen != fresh.size())
            return "only " + std::to_string(freshSeen) + " of the new records can be read back";
        store.drainAll(journal, setAsideFile, retry);
    } catch (const AppendFile::Error& error) {
        return std::string("storing after the crash failed: ") + error.what();
    }
    std::uint64_t committedAfter = 0;
    for (const auto& [transaction, seqs] : db.committed)
        if (!committed.count(transaction))
            committedAfter += seqs.size();
    if (committedAfter != expected)
        return "after the crash " + std::to_string(committedAfter) + " records were stored where " +
               std::to_string(expected) + " waited";
    // The cause mended and the set-aside records retried: each of them is stored once or still
    // set aside, never lost and never twice.
    std::set<std::uint64_t> listed;
    try {
        // Enough records first that every segment of the crashed run is removed: the journal
        // then no longer shows what a retry cut off by the crash had journaled.
        for (int id = 900007; id <= 900030; ++id) {
            RecordValues values = recordValues(id);
            values[7] = "G9";
            journal.append(rule, values);
        }
        journal.flush();
        store.drainAll(journal, setAsideFile, retry);
        retry.retry();
        store.drainAll(journal, setAsideFile, retry);
        for (const auto& line : retry.records())
            listed.insert(idOf(line.entry));
    } catch (const AppendFile::Error& error) {
        return std::string("retrying the set-aside records after the crash failed: ") + error.what();
    }
    std::map<std::uint64_t, int> storedInAll;
    for (const auto& [transaction, ids] : db.committed)
        for (std::uint64_t id : ids)
            ++storedInAll[id];
    for (const auto& [key, entry] : run.byId) {
        const std::uint64_t id = key.first;
        if (key.second != 0 || entry.rows == NoRows)
            continue;
        const int stored = storedInAll.count(id) ? storedInAll[id] : 0;
        if (stored > 1)
            return "record " + std::to_string(id) + " was stored twice by the retry";
        if (stored == 1 && listed.count(id))
            return "record " + std::to_string(id) + " is stored and still set aside";
        if (!damaged && promisedBefore(promised, id, prefix) && refusedByDatabase(entry) && stored == 0 &&
            !listed.count(id))
            return "set-aside record " + std::to_string(id) + " was lost by the retry";
        if (listed.count(id) && !refusedForGood(id))
            return "set-aside record " + std::to_string(id) + " was not stored once its cause was mended";
    }
    // And the next start finds nothing left to store.
    journal.~RecordJournal();
    new (&journal) RecordJournal(kFolder, optionsFor(fs));
    try {
        if (journal.inDoubt() || !journal.read(journal.storedThrough(), 10).empty())
            return "records stored after the crash wait again at the next start";
    } catch (const AppendFile::Error& error) {
        return std::string("the next start cannot read the journal: ") + error.what();
    }
    return {};
}

TEST(JournalCrashStates, EveryCrashStateKeepsEveryPromise) {
    const std::uint64_t seed =
        std::getenv("FERROW_CRASH_SEED") ? std::stoull(std::getenv("FERROW_CRASH_SEED")) : 1;
    const std::size_t randomCount =
        std::getenv("FERROW_CRASH_RANDOM") ? std::stoull(std::getenv("FERROW_CRASH_RANDOM")) : 2;
    const WorkloadRun run = runWorkload(std::nullopt);
    ASSERT_FALSE(run.byId.empty());
    CrashStates states(run.log, startImage());
    std::mt19937_64 random(seed);
    std::size_t checked = 0;
    for (std::size_t prefix = 1; prefix <= run.log.size(); ++prefix) {
        std::string broken;
        std::string where;
        states.forEach(prefix, randomCount, random, [&](const CrashStates::State& state) {
            if (!broken.empty())
                return;
            ++checked;
            broken = checkState(run, state.image, prefix, state.damaged);
            where = state.description;
        });
        ASSERT_TRUE(broken.empty()) << broken << "\n in the state " << where << " (seed " << seed << ", "
                                    << checked << " states checked)\n the last operations:\n"
                                    << describeLog(run.log, prefix);
    }
    std::cout << "crash states checked: " << checked << " from " << run.log.size() << " operations, "
              << run.byId.size() << " records, seed " << seed << "\n";
}

TEST(JournalCrashStates, AnySingleFailingStepLosesNoPromisedRecord) {
    // Every step the reference run took that could fail, reads and listings included.
    const std::uint64_t steps = runWorkload(std::nullopt).failableSteps;
    std::size_t runs = 0;
    for (std::uint64_t failAt = 0; failAt < steps; ++failAt) {
        const WorkloadRun run = runWorkload(failAt);
        ++runs;
        const auto promised = promisedAt(run.log);
        std::map<std::uint64_t, int> stored;
        for (const auto& [transaction, ids] : run.db.committed)
            for (std::uint64_t id : ids)
                ++stored[id];
        for (const auto& [key, entry] : run.byId) {
            const std::uint64_t id = key.first;
            if (key.second != 0)
                continue; // a retried copy: counted with the record it copies
            const bool refused = entry.rows == NoRows || refusedByDatabase(entry);
            const int count = stored.count(id) ? stored[id] : 0;
            ASSERT_LE(count, 1) << "record " << id << " stored twice when step " << failAt << " failed";
            ASSERT_TRUE(!promisedBefore(promised, id, run.log.size()) || refused || count == 1)
                << "record " << id << " promised durable and never stored when step " << failAt << " failed\n"
                << describeLog(run.log, run.log.size());
            // Set aside: stored once its cause was mended and it was retried, or still listed.
            if (refused && entry.rows != NoRows && promisedBefore(promised, id, run.log.size())) {
                ASSERT_TRUE(count == 1 || run.finalSetAside.count(id))
                    << "set-aside record " << id << " lost when step " << failAt << " failed\n"
                    << describeLog(run.log, run.log.size());
            }
            ASSERT_FALSE(count == 1 && run.finalSetAside.count(id))
                << "record " << id << " stored and still set aside when step " << failAt << " failed";
        }
    }
    std::cout << "runs with one failing step: " << runs << "\n";
}

} // namespace
} // namespace ferrow
