// The Windows service's log file: capped, one older file kept, nothing lost between the two.
#include "RotatingLog.h"
#include "ScratchFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

using namespace ferrow;
using namespace ferrow::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> linesOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "not CRLF: " << line;
        line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

} // namespace

// Written in two runs (the second reopening the file, as the next start of the service does):
// both files stay under the limit, and the older file followed by the current one is exactly the
// latest stretch of what was written.
TEST(RotatingLog, StaysUnderItsLimitAndKeepsTheLatestLinesInOrder) {
    const ScratchFolder folder("ferrow-log");
    const fs::path log = folder.path / "ferrowd.log";
    const std::uintmax_t limit = 120;
    std::vector<std::string> written;
    for (int run = 0; run < 2; ++run) {
        RotatingLog file(log, limit);
        for (int n = 0; n < (run == 0 ? 20 : 5); ++n) {
            written.push_back("run " + std::to_string(run) + " line " + std::to_string(n));
            file.write(written.back());
        }
    }
    fs::path older = log;
    older += ".1";
    ASSERT_TRUE(fs::exists(older));
    EXPECT_LE(fs::file_size(log), limit);
    EXPECT_LE(fs::file_size(older), limit);

    std::vector<std::string> kept = linesOf(older);
    const auto current = linesOf(log);
    kept.insert(kept.end(), current.begin(), current.end());
    ASSERT_FALSE(current.empty());
    ASSERT_LE(kept.size(), written.size());
    const std::vector<std::string> latest(written.end() - std::ptrdiff_t(kept.size()), written.end());
    EXPECT_EQ(kept, latest);
    // The older file was given up only when the next line no longer fitted.
    EXPECT_GT(fs::file_size(older) + current.front().size() + 2, limit);
}
