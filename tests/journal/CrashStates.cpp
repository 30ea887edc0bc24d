/*
 * Enumerates the disk images a crash could leave after a given prefix of a recorded operation log,
 * so a test can check each one. pending finds the folder changes, writes and truncations that no
 * later sync covers. A Choice says which of them survive and how many bytes of a cut write remain.
 * build replays the prefix over the starting image, skipping whatever the Choice drops. forEach
 * builds the Choices (fixed cases, one per cut point and per folder change, then random mixes) and
 * hands each resulting State to the visitor.
 */
#include "CrashStates.h"

#include <algorithm>
#include <set>

namespace ferrow {

namespace {

// Folder changes are made durable by syncing the folder that holds their path, so pending and the
// replay group them by this parent.
std::string folderOf(const FsOp& op) {
    return SimulatedFileSystem::parentOf(op.path);
}

} // namespace

CrashStates::CrashStates(std::vector<FsOp> log, SimulatedFileSystem::Image before)
    : m_log(std::move(log)), m_before(std::move(before)) {}

bool CrashStates::isFolderOp(const FsOp& op) {
    return op.kind == FsOp::Create || op.kind == FsOp::Rename || op.kind == FsOp::Remove ||
           op.kind == FsOp::MakeFolder;
}

// Returns the log indices in the prefix that a crash may still lose, in log order per group, which
// is what lets a Choice keep "the first k" of them.
CrashStates::Pending CrashStates::pending(std::size_t prefix) const {
    std::map<std::string, std::size_t> lastFolderSync;
    std::map<std::uint64_t, std::size_t> lastFileSync;
    // Stores index + 1 of the last sync, so a missing entry and a sync at index 0 stay distinct.
    for (std::size_t i = 0; i < prefix; ++i) {
        const FsOp& op = m_log[i];
        if (op.kind == FsOp::SyncFolder)
            lastFolderSync[op.path] = i + 1;
        else if (op.kind == FsOp::Sync)
            lastFileSync[op.inode] = i + 1;
    }
    Pending result;
    for (std::size_t i = 0; i < prefix; ++i) {
        const FsOp& op = m_log[i];
        if (isFolderOp(op)) {
            const auto synced = lastFolderSync.find(folderOf(op));
            // An operation survives only if its folder was synced after it. For example, a Create
            // at 3 followed by SyncFolder at 5 stores 6, and 6 > 3, so the Create is settled; a
            // sync at 2 stores 3, and 3 <= 3, so the Create stays pending.
            if (synced == lastFolderSync.end() || synced->second <= i)
                result.folderOps.push_back(i);
        } else if (op.kind == FsOp::Write || op.kind == FsOp::Truncate) {
            const auto synced = lastFileSync.find(op.inode);
            if (synced == lastFileSync.end() || synced->second <= i)
                result.dataOps[op.inode].push_back(i);
        }
    }
    return result;
}

// choice.folderOpKept must have one flag per entry of pending.folderOps. An inode missing from
// choice.kept keeps all of its pending data operations.
CrashStates::State CrashStates::build(std::size_t prefix, const Pending& pending, const Choice& choice,
                                      std::string description) const {
    std::set<std::size_t> droppedFolderOps;
    for (std::size_t j = 0; j < pending.folderOps.size(); ++j)
        if (!choice.folderOpKept[j])
            droppedFolderOps.insert(pending.folderOps[j]);
    // Data operations: those of an inode past its kept count are dropped, the first of them
    // perhaps in part.
    std::map<std::size_t, std::uint64_t> partial; // log index -> bytes kept
    std::set<std::size_t> droppedDataOps;
    // Only the first dropped operation of an inode can be partial, and only when it is a Write
    // with a cutAt entry. Later ones are dropped whole, so each file ends as a prefix of its
    // unsynced history.
    for (const auto& [inode, ops] : pending.dataOps) {
        const auto keptIt = choice.kept.find(inode);
        const std::size_t kept = keptIt == choice.kept.end() ? ops.size() : keptIt->second;
        for (std::size_t j = kept; j < ops.size(); ++j)
            droppedDataOps.insert(ops[j]);
        const auto cut = choice.cutAt.find(inode);
        if (kept < ops.size() && cut != choice.cutAt.end() && m_log[ops[kept]].kind == FsOp::Write)
            partial[ops[kept]] = cut->second;
    }

    // The root always exists, so reachable has a place to stop.
    std::set<std::string> folders(m_before.folders.begin(), m_before.folders.end());
    folders.insert("/");
    std::map<std::string, std::uint64_t> names;
    std::map<std::uint64_t, std::string> data;
    // Files from the starting image get made-up inodes, kept apart from the log's own; Rename and
    // Remove in the log only act on the inode they name, so these files never match them.
    std::uint64_t nextInode = 1u << 30; // apart from the log's own
    for (const auto& [path, content] : m_before.files) {
        names[path] = nextInode;
        data[nextInode++] = content;
    }
    for (std::size_t i = 0; i < prefix; ++i) {
        const FsOp& op = m_log[i];
        switch (op.kind) {
        case FsOp::Create:
            if (!droppedFolderOps.count(i))
                names[op.path] = op.inode;
            break;
        case FsOp::MakeFolder:
            if (!droppedFolderOps.count(i))
                folders.insert(op.path);
            break;
        case FsOp::Rename:
            if (!droppedFolderOps.count(i)) {
                const auto found = names.find(op.path);
                // The path must still name this inode. Otherwise a Rename or Remove of a file
                // whose Create was dropped would touch whatever else holds that name.
                if (found != names.end() && found->second == op.inode) {
                    names.erase(found);
                    names[op.target] = op.inode;
                }
            }
            break;
        case FsOp::Remove:
            if (!droppedFolderOps.count(i)) {
                const auto found = names.find(op.path);
                if (found != names.end() && found->second == op.inode)
                    names.erase(found);
            }
            break;
        case FsOp::Write: {
            // A dropped write that appears in partial still applies its first cut bytes.
            if (droppedDataOps.count(i) && !partial.count(i))
                break;
            std::string& content = data[op.inode];
            const std::uint64_t size = partial.count(i) ? partial[i] : op.data.size();
            // A write past the end fills the gap with zeros first.
            if (content.size() < op.offset)
                content.resize(static_cast<std::size_t>(op.offset), '\0');
            // Overwrites at most up to the old end and appends the rest. For example, with content
            // of 10 bytes, offset 8 and 5 bytes kept, 2 bytes are replaced and the file grows to
            // 13.
            content.replace(static_cast<std::size_t>(op.offset),
                            std::min<std::size_t>(content.size() - static_cast<std::size_t>(op.offset),
                                                  static_cast<std::size_t>(size)),
                            op.data.substr(0, static_cast<std::size_t>(size)));
            break;
        }
        case FsOp::Truncate:
            // A truncation is kept or dropped whole; a Choice never cuts it.
            if (!droppedDataOps.count(i))
                data[op.inode].resize(static_cast<std::size_t>(op.offset), '\0');
            break;
        default:
            break;
        }
    }
    // A folder whose own entry is gone takes everything in it along.
    auto reachable = [&](const std::string& folder) {
        // Walks up parentOf until "/"; any missing ancestor hides the folder.
        for (std::string at = folder; at != "/"; at = SimulatedFileSystem::parentOf(at))
            if (!folders.count(at))
                return false;
        return true;
    };
    State state;
    state.description = std::move(description);
    for (const std::string& folder : folders)
        if (reachable(folder))
            state.image.folders.push_back(folder);
    // Files in an unreachable folder are left out, though their data was still replayed.
    for (const auto& [path, inode] : names)
        if (reachable(SimulatedFileSystem::parentOf(path)))
            state.image.files[path] = data[inode];
    return state;
}

// States are built in a fixed order, and apart from the random mixes they do not depend on random.
void CrashStates::forEach(std::size_t prefix, std::size_t randomCount, std::mt19937_64& random,
                          const std::function<void(const State&)>& visit) const {
    const Pending open = pending(prefix);
    const std::string at = "after operation " + std::to_string(prefix);
    Choice all;
    all.folderOpKept.assign(open.folderOps.size(), true);
    Choice none;
    none.folderOpKept.assign(open.folderOps.size(), false);
    for (const auto& [inode, ops] : open.dataOps)
        none.kept[inode] = 0;
    visit(build(prefix, open, none, at + ", nothing unsynced kept"));
    {
        // Treats the segment file last in path order as the newest and drops its last 5 bytes,
        // which the existing comments describe as a bad sector rather than a lost write.
        State damaged = build(prefix, open, all, at + ", the newest segment's last frame damaged");
        std::string* newest = nullptr;
        for (auto& [path, content] : damaged.image.files)
            if (path.find("/segment-") != std::string::npos)
                newest = &content;
        // A file of 8 bytes or fewer is left whole and no damaged state is visited. This state is
        // built even when nothing is pending.
        if (newest && newest->size() > 8) {
            newest->resize(newest->size() - 5);
            damaged.damaged = true;
            visit(damaged);
        }
    }
    // With nothing pending, "everything kept" would repeat "nothing unsynced kept".
    if (open.folderOps.empty() && open.dataOps.empty())
        return;
    visit(build(prefix, open, all, at + ", everything kept"));

    for (const auto& [inode, ops] : open.dataOps) {
        for (std::size_t j = 0; j < ops.size(); ++j) {
            const FsOp& op = m_log[ops[j]];
            // Cut 0 drops the whole next operation. For a Truncate it is the only cut, since build
            // ignores cutAt there.
            std::vector<std::uint64_t> cuts{0};
            if (op.kind == FsOp::Write) {
                // b is the length up to the next 512-byte boundary of the file, not of the write.
                // With offset 1000 the cuts are 24, 536 and 1048; at most three boundaries are
                // taken.
                for (std::uint64_t b = 512 - op.offset % 512; b < op.data.size() && cuts.size() < 4; b += 512)
                    cuts.push_back(b);
                cuts.push_back(op.data.size() / 2); // inside a frame
                if (op.data.size() > 1)
                    cuts.push_back(op.data.size() - 1);
            }
            for (std::uint64_t cut : cuts) {
                // Other files keep none of their pending operations and all folder changes stay
                // done, so only this file's cut varies.
                Choice choice = none;
                choice.folderOpKept.assign(open.folderOps.size(), true);
                choice.kept[inode] = j;
                choice.cutAt[inode] = cut;
                visit(build(prefix, open, choice,
                            at + ", " + op.path + " keeps " + std::to_string(j) + " unsynced steps and " +
                                std::to_string(cut) + " bytes of the next"));
            }
        }
    }
    for (std::size_t j = 0; j < open.folderOps.size(); ++j) {
        const FsOp& op = m_log[open.folderOps[j]];
        Choice undone = all;
        undone.folderOpKept[j] = false;
        visit(build(prefix, open, undone, at + ", only the change of " + op.path + " undone"));
        // All data is kept, so the single folder change kept is the only difference from the
        // all-undone case.
        Choice done = none;
        for (auto& [inode, kept] : done.kept)
            kept = open.dataOps.at(inode).size();
        done.folderOpKept[j] = true;
        visit(build(prefix, open, done, at + ", only the change of " + op.path + " done"));
    }
    for (std::size_t r = 0; r < randomCount; ++r) {
        Choice choice;
        for (std::size_t j = 0; j < open.folderOps.size(); ++j)
            choice.folderOpKept.push_back(random() % 2 == 0);
        for (const auto& [inode, ops] : open.dataOps) {
            // Each inode keeps 0 to all of its pending operations with equal odds. The next one,
            // if it is a Write, keeps 0 to its full size in bytes.
            const std::size_t kept = static_cast<std::size_t>(random() % (ops.size() + 1));
            choice.kept[inode] = kept;
            if (kept < ops.size() && m_log[ops[kept]].kind == FsOp::Write)
                choice.cutAt[inode] = random() % (m_log[ops[kept]].data.size() + 1);
        }
        visit(build(prefix, open, choice, at + ", random mix " + std::to_string(r)));
    }
}

} // namespace ferrow
