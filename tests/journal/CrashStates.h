#pragma once

#include "SimulatedFileSystem.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ferrow {

// The states a POSIX file system may be left in by a crash after the first `prefix` operations
// of a log: each file holds its data up to its last completed sync plus any prefix of the later
// writes and cuts (a write itself cut at 512-byte boundaries or inside a frame); each creation,
// rename and removal whose folder was not synced since is either done or undone.
class CrashStates {
public:
    struct State {
        SimulatedFileSystem::Image image;
        std::string description;
        // The newest segment lost the end of its last frame although it was flushed (a bad
        // sector): records may be gone, but none may be misread and no number given out twice.
        bool damaged = false;
    };

    CrashStates(std::vector<FsOp> log, SimulatedFileSystem::Image before);

    // A systematic set for one prefix: nothing unsynced kept, everything kept, each file's
    // unsynced writes cut at each point with the rest dropped, each unsynced folder change
    // alone undone and alone done; the newest segment damaged; then `randomCount` random mixes
    // drawn from `random`.
    void forEach(std::size_t prefix, std::size_t randomCount, std::mt19937_64& random,
                 const std::function<void(const State&)>& visit) const;

private:
    struct Choice {
        std::vector<bool> folderOpKept;               // per pending folder operation
        std::map<std::uint64_t, std::size_t> kept;    // inode -> pending data operations kept
        std::map<std::uint64_t, std::uint64_t> cutAt; // inode -> bytes kept of the next write
    };
    struct Pending {
        std::vector<std::size_t> folderOps;                        // log indices
        std::map<std::uint64_t, std::vector<std::size_t>> dataOps; // inode -> log indices
    };

    Pending pending(std::size_t prefix) const;
    State build(std::size_t prefix, const Pending& pending, const Choice& choice,
                std::string description) const;
    static bool isFolderOp(const FsOp& op);

    std::vector<FsOp> m_log;
    SimulatedFileSystem::Image m_before;
};

} // namespace ferrow
