/*
 * Exercises RecordJournal through its public calls, mostly on a real temporary folder that each
 * fixture test gets under a random name and that is wiped before and after. Records are appended,
 * flushed, and read back by sequence number, often after the journal has been destroyed and
 * reopened on the same folder. Several tests change the segment files on disk and check what the
 * journal cuts, skips, counts and reports. Other tests cover the batch ledger's in-doubt state,
 * the size limit, an unusable folder, a second journal on a folder in use and the set-aside line
 * format. The last test runs over SimulatedFileSystem to check that FirstRecordRule's winner is
 * numbered first.
 */
#include "RecordJournal.h"
#include "BatchLedger.h"
#include "FirstRecordRule.h"
#include "SetAsideFile.h"
#include "SimulatedFileSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace ferrow {
namespace {

namespace fs = std::filesystem;

RecordValues values(int n) {
    // Nine fields of which only the last varies: values(3) ends in "send-3", and sendData reads
    // that field back to tell which records returned and in what order.
    return {"Иван", "Петров", "", "01.02.1990", "М", "+7", "a@b", "G", "send-" + std::to_string(n)};
}

// A name counts when it starts with "segment-" (rfind at position 0 is a prefix test); sorting
// makes index order follow name order, and the directory_iterator throws if the folder is missing.
std::vector<fs::path> segments(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().rfind("segment-", 0) == 0)
            found.push_back(item.path());
    std::sort(found.begin(), found.end());
    return found;
}

// Index 8 is the field that values(n) sets to "send-n".
std::vector<std::string> sendData(const std::vector<JournalEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& e : entries)
        result.push_back(e.values[8]);
    return result;
}

class RecordJournalTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // The random suffix keeps runs from sharing a folder; remove_all clears anything a run
        // with the same number left behind.
        m_folder = fs::temp_directory_path() / ("ferrow-journal-" + std::to_string(random()));
        fs::remove_all(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Appends records one write each, so each can be told apart on disk.
    void appendEach(RecordJournal& journal, int from, int to) {
        for (int n = from; n <= to; ++n) {
            // Flushing after each append gives every record its own write; with segmentSize 1 the
            // tests below count one segment per record.
            ASSERT_TRUE(journal.append(UsersRow | ValueRow, values(n)));
            journal.flush();
        }
    }

    fs::path m_folder;
};

TEST_F(RecordJournalTest, RecordsSurviveAReopenInOrderWithTheirRows) {
    {
        RecordJournal journal(m_folder.string());
        // Several threads at once, as connection threads append.
        std::vector<std::thread> threads;
        // Four threads of 250 appends each make 1000 records, with rows cycling through i % 4 =
        // 0..3.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&journal, t] {
                for (int i = 0; i < 250; ++i)
                    journal.append(static_cast<std::uint8_t>(i % 4), values(t * 1000 + i));
            });
        for (auto& thread : threads)
            thread.join();
        journal.flush();
        // waiting counts journaled records that have not been marked stored.
        EXPECT_EQ(journal.state().waiting, 1000u);
    }
    // The first journal was destroyed at the end of the block above, so this one rebuilds its
    // state from the files alone.
    RecordJournal journal(m_folder.string());
    EXPECT_EQ(journal.state().waiting, 1000u);
    EXPECT_EQ(journal.state().bytesCut, 0u);
    std::vector<JournalEntry> all;
    for (;;) {
        // read returns records numbered above its first argument, up to the count given: 1000
        // records come back as 300, 300, 300 and 100, and the following empty read ends the loop.
        auto part = journal.read(all.empty() ? 0 : all.back().seq, 300);
        if (part.empty())
            break;
        all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_EQ(all.size(), 1000u);
    // Despite the concurrent appends the numbers run 1..1000 with no gap or repeat.
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].seq, i + 1);
    // New records are numbered after everything already there.
    ASSERT_TRUE(journal.append(ValueRow, values(5000)));
    journal.flush();
    // Reading after 1000 must give exactly the new record, so numbering went on from the highest
    // number found on disk.
    const auto next = journal.read(1000, 10);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].seq, 1001u);
    EXPECT_EQ(next[0].rows, ValueRow);
}

// name becomes the test's suffix; damage edits the single segment file in place after the journal
// has closed.
struct DamageCase {
    const char* name;
    void (*damage)(const fs::path& segment);
};

class JournalDamageTest : public RecordJournalTest, public testing::WithParamInterface<DamageCase> {};

// With default options the three records flushed together land in one segment, and both kinds of
// damage hit the last record's frame.
TEST_P(JournalDamageTest, IsCutAtTheDamageAndReported) {
    {
        RecordJournal journal(m_folder.string());
        for (int n = 1; n <= 3; ++n)
            journal.append(UsersRow | ValueRow, values(n));
        journal.flush();
    }
    const auto files = segments(m_folder);
    ASSERT_EQ(files.size(), 1u);
    const auto sizeBefore = fs::file_size(files[0]);
    GetParam().damage(files[0]);

    RecordJournal journal(m_folder.string());
    const JournalState state = journal.state();
    EXPECT_GT(state.bytesCut, 0u);
    EXPECT_EQ(state.damagedFile, files[0].filename().string());
    // A smaller file shows that reopening truncated the segment at the damage instead of only
    // skipping it.
    EXPECT_LT(fs::file_size(files[0]), sizeBefore);
    // Everything before the damage is read; nothing after it.
    EXPECT_EQ(sendData(journal.read(0, 10)), (std::vector<std::string>{"send-1", "send-2"}));
    EXPECT_EQ(state.waiting, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalDamageTest,
    testing::Values(DamageCase{"torn_last_frame",
                               [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 7); }},
                    DamageCase{"flipped_byte_in_last_frame",
                               [](const fs::path& file) {
                                   // The length stays the same, so only the content of the last
                                   // frame differs.
                                   std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
                                   // After get() the position has moved one byte on, so seekp
                                   // returns to the same byte before the altered value is written
                                   // back.
                                   f.seekg(-3, std::ios::end);
                                   const char c = static_cast<char>(f.get());
                                   f.seekp(-3, std::ios::end);
                                   f.put(static_cast<char>(c ^ 0x10));
                               }}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(RecordJournalTest, StoredSegmentsAreRemovedAndTheLedgerRemembers) {
    JournalOptions options;
    // With segmentSize 1, records 1 to 4 end up as four segment files.
    options.segmentSize = 1; // every write starts a segment of its own
    {
        RecordJournal journal(m_folder.string(), options);
        appendEach(journal, 1, 4);
        ASSERT_EQ(segments(m_folder).size(), 4u);

        // Marking records 1 and 2 stored clears the in-doubt batch and removes their two segments,
        // leaving two records waiting.
        journal.beginBatch(2, "1234");
        EXPECT_EQ(journal.inDoubt()->transaction, "1234");
        journal.markStored(2, 2);
        EXPECT_FALSE(journal.inDoubt());
        EXPECT_EQ(segments(m_folder).size(), 2u);
        EXPECT_EQ(journal.state().waiting, 2u);

        // The batch through 4 stays open when the journal is destroyed; the reopened journal must
        // still show it with its transaction text, while storedThrough stays at 2.
        journal.beginBatch(4, "1235"); // left in doubt, as by a crash before the commit's answer
    }
    RecordJournal journal(m_folder.string(), options);
    EXPECT_EQ(journal.storedThrough(), 2u);
    ASSERT_TRUE(journal.inDoubt());
    EXPECT_EQ(journal.inDoubt()->through, 4u);
    EXPECT_EQ(journal.inDoubt()->transaction, "1235");
    EXPECT_EQ(sendData(journal.read(journal.storedThrough(), 10)),
              (std::vector<std::string>{"send-3", "send-4"}));
    // Abandoning drops the in-doubt batch without moving storedThrough, so records 3 and 4 remain
    // to be sent.
    journal.abandonInDoubt();
    EXPECT_FALSE(journal.inDoubt());
    EXPECT_EQ(journal.storedThrough(), 2u);
}

TEST_F(RecordJournalTest, AFullJournalRefusesAndCountsButKeepsWhatItHas) {
    JournalOptions options;
    // A 700-byte limit lets some of the 20 records in; taken counts them, and each refusal adds
    // one to notJournaled.
    options.sizeLimit = 700; // room for a few records only
    options.segmentSize = 1;
    RecordJournal journal(m_folder.string(), options);
    int taken = 0;
    for (int n = 1; n <= 20; ++n) {
        taken += journal.append(ValueRow, values(n)) ? 1 : 0;
        journal.flush();
    }
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 20);
    const JournalState state = journal.state();
    EXPECT_EQ(state.problem, JournalState::Full);
    EXPECT_EQ(state.notJournaled, static_cast<std::uint64_t>(20 - taken));
    EXPECT_EQ(journal.read(0, 100).size(), static_cast<std::size_t>(taken));

    // Storing makes room again.
    journal.markStored(journal.durableThrough(), static_cast<std::uint64_t>(taken));
    EXPECT_TRUE(journal.append(ValueRow, values(21)));
    journal.flush();
    EXPECT_EQ(journal.state().problem, JournalState::None);
    EXPECT_EQ(sendData(journal.read(journal.storedThrough(), 10)), std::vector<std::string>{"send-21"});
}

TEST_F(RecordJournalTest, AFolderThatCannotBeMadeRefusesEveryRecordWithoutThrowing) {
    // A regular file at m_folder makes the folder m_folder/Journal impossible to create; the
    // constructor must not throw, and each append is refused and counted.
    std::ofstream(m_folder.string()) << "a file where the folder should be";
    {
        RecordJournal journal((m_folder / "Journal").string());
        EXPECT_FALSE(journal.append(ValueRow, values(1)));
        EXPECT_FALSE(journal.append(ValueRow, values(2)));
        journal.flush();
        const JournalState state = journal.state();
        EXPECT_NE(state.problem, JournalState::None);
        EXPECT_FALSE(state.problemText.empty());
        EXPECT_EQ(state.notJournaled, 2u);
        EXPECT_TRUE(journal.read(0, 10).empty());
    }
    // The path is a file here, so a plain remove clears it.
    fs::remove(m_folder);
}

TEST_F(RecordJournalTest, SetAsideLinesAreJsonWithTheErrorAndEveryValue) {
    JournalEntry entry{7, UsersRow | ValueRow, values(7)};
    // A quote and a newline in the first name must come out escaped as \" and \n in the JSON.
    entry.values[0] = "Ив\"ан\n";
    const std::string line =
        SetAsideFile::line(entry, "'31.02.1990' is not a valid date", "2026-12-12 10:00:00");
    EXPECT_EQ(line.back(), '\n');
    // The first newline is also the last character, so escaping kept the embedded newline out of
    // the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1); // one record, one line
    EXPECT_NE(line.find("\"error\":\"'31.02.1990' is not a valid date\""), std::string::npos);
    EXPECT_NE(line.find("\"FirstName\":\"Ив\\\"ан\\n\""), std::string::npos);
    EXPECT_NE(line.find("\"SendData\":\"send-7\""), std::string::npos);
    EXPECT_NE(line.find("\"seq\":7"), std::string::npos);
}

TEST_F(RecordJournalTest, ASecondJournalInTheSameFolderTakesNothingWhileTheFirstIsOpen) {
    auto first = std::make_unique<RecordJournal>(m_folder.string());
    ASSERT_TRUE(first->append(ValueRow, values(1)));
    {
        // The second journal finds the folder in use, refuses appends, reads nothing, and must not
        // cut or take anything from the first's files.
        RecordJournal second(m_folder.string());
        EXPECT_EQ(second.state().problem, JournalState::InUse);
        EXPECT_FALSE(second.append(ValueRow, values(2)));
        EXPECT_EQ(second.state().notJournaled, 1u);
        EXPECT_TRUE(second.read(0, 10).empty());
    }
    // The first goes on undisturbed: the second cut nothing and took nothing.
    ASSERT_TRUE(first->append(ValueRow, values(3)));
    first->flush();
    EXPECT_EQ(sendData(first->read(0, 10)), (std::vector<std::string>{"send-1", "send-3"}));
    // Destroying the first journal frees the folder; the next one opens with no problem and no
    // bytes cut.
    first.reset();
    RecordJournal next(m_folder.string()); // the folder is free again once the first has ended
    EXPECT_EQ(next.state().problem, JournalState::None);
    EXPECT_EQ(next.state().bytesCut, 0u);
    EXPECT_EQ(sendData(next.read(0, 10)), (std::vector<std::string>{"send-1", "send-3"}));
}

TEST_F(RecordJournalTest, BytesThatGoBadAfterOpeningAreSkippedCountedAndShown) {
    JournalOptions options;
    options.segmentSize = 1;
    RecordJournal journal(m_folder.string(), options);
    // Record 1 gets a segment of its own, records 2 and 3 share one written by a single flush, and
    // record 4 gets a third: three files.
    appendEach(journal, 1, 1);
    ASSERT_TRUE(journal.append(ValueRow, values(2)));
    ASSERT_TRUE(journal.append(ValueRow, values(3)));
    journal.flush();
    appendEach(journal, 4, 4);
    const auto files = segments(m_folder);
    ASSERT_EQ(files.size(), 3u);
    {
        std::fstream damaged(files[1], std::ios::in | std::ios::out | std::ios::binary);
        // Byte 12 of the middle segment is overwritten while the journal is open, so the damage
        // turns up only when reading.
        damaged.seekp(12);
        damaged.put('\x7f');
    }
    // Both records of the damaged middle segment are skipped and counted, and its file name is
    // reported.
    EXPECT_EQ(sendData(journal.read(0, 10)), (std::vector<std::string>{"send-1", "send-4"}));
    EXPECT_EQ(journal.state().skipped, 2u);
    EXPECT_EQ(journal.state().damagedFile, files[1].filename().string());
}

// Connection threads decide the first-record rule and append at once: the record that took the
// users row must come first in the journal, or its value rows could reach the database before it.
// The first decision is held up until a second record is on its way, which then has every chance
// to overtake it.
TEST(RecordJournalOrder, TheRecordThatTookTheUsersRowIsNumberedBeforeAnyOther) {
    // Folders "/" and "/j" exist and no files do; the journal's own folder lies below /j.
    SimulatedFileSystem disk(SimulatedFileSystem::Image{{"/", "/j"}, {}});
    JournalOptions options;
    options.fileSystem = &disk;
    RecordJournal journal("/j/Journal", options);
    FirstRecordRule rule;
    std::atomic<bool> secondStarted{false};
    std::thread first([&] {
        // The journal calls this callback to get the record's rows; it takes the users row through
        // rule.decide and then holds until the second append has begun.
        journal.append(values(1), [&] {
            const std::uint8_t rows = rule.decide("G", "send-1");
            while (!secondStarted)
                std::this_thread::yield();
            // After the second append is under way, the extra 50 ms gives it time to overtake if
            // the journal allowed it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return rows;
        });
    });
    // A non-empty guid shows that the first decision has been made, so the second append can only
    // get the value row.
    while (rule.guid().empty())
        std::this_thread::yield();
    secondStarted = true;
    journal.append(values(2), [&] { return rule.decide("G", "send-2"); });
    first.join();
    journal.flush();
    const auto entries = journal.read(0, 10);
    ASSERT_EQ(entries.size(), 2u);
    // The held-up first record must still be numbered first, carrying both rows, while the second
    // carries the value row alone.
    EXPECT_EQ(entries[0].values[8], "send-1");
    EXPECT_EQ(entries[0].rows, UsersRow | ValueRow);
    EXPECT_EQ(entries[1].rows, ValueRow);
}

} // namespace
} // namespace ferrow
