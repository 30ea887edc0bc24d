#pragma once

#include "RecordKeys.h"

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow {

// Which rows a journaled record is to write, decided by the first-record rule when it arrived.
enum JournalRows : std::uint8_t { NoRows = 0, UsersRow = 1, ValueRow = 2 };

struct JournalEntry {
    std::uint64_t seq = 0;
    std::uint8_t rows = NoRows;
    RecordValues values;
    // A record taken back from the set-aside file: the number it got when it first arrived, and
    // the retry that journaled it again. Both 0 for a record as it arrived.
    std::uint64_t record = 0;
    std::uint64_t retry = 0;

    std::uint64_t recordId() const { return record ? record : seq; }
};

// The server a batch was sent to and the backend that ran it. A transaction id means something
// only on the server that gave it out: a restored backup or a promoted standby (a new timeline),
// or another cluster at the same address, may have committed the same id as something else.
struct BatchServer {
    std::string systemId;         // pg_control_system().system_identifier; empty when unknown
    std::uint32_t timeline = 0;   // 0 when unknown
    std::uint32_t backendPid = 0; // 0 when unknown
    // Where WAL stood just after the batch's rows, read before its COMMIT (an LSN); 0 when
    // unknown. A promoted standby's timeline that branched off at or past it holds every row
    // the batch wrote, so it knows the batch's transaction id and cannot have given it out anew.
    std::uint64_t rowsEnd = 0;
};

// What the ledger says of the batch that was sent last.
struct LedgerMark {
    enum Kind : std::uint8_t { Begin = 2, Done = 3 };
    Kind kind = Done;
    std::uint64_t through = 0; // the batch's last sequence number
    std::string transaction;   // Begin: the server's transaction id, as text
    BatchServer server;        // Begin: unknown in a mark written before servers were kept
};

// The on-disk frame shared by journal segments and the ledger:
//   u32 payload length | u32 CRC-32C of (length bytes + payload) | payload
// little-endian. A payload starts with its kind byte. A frame whose length is impossible, that
// runs past the end of the file, or whose checksum differs ends what can be trusted.
class JournalFrame {
public:
    static constexpr std::size_t kHeaderSize = 8;
    static constexpr std::uint32_t kMaxPayload = 1u << 20;

    static void append(std::string& out, std::string_view payload);

    static std::string encodeEntry(const JournalEntry& entry);
    static std::optional<JournalEntry> decodeEntry(std::string_view payload);
    static std::string encodeMark(const LedgerMark& mark);
    static std::optional<LedgerMark> decodeMark(std::string_view payload);

    struct Scan {
        std::vector<std::string_view> payloads; // views into the scanned bytes
        std::size_t validBytes = 0;             // where the first bad frame starts
        bool damaged = false;                   // something follows validBytes
    };
    // Stops after `maxFrames` good frames; validBytes then ends at the last of them.
    static Scan scan(std::string_view bytes, std::size_t maxFrames = SIZE_MAX);
};

} // namespace ferrow
