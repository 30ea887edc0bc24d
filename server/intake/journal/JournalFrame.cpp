/*
 * Lays out journal frames and the entry and ledger-mark payloads inside them. Encoders build a
 * payload led by a kind byte. append() prefixes the payload's length and a CRC-32C chained over
 * the length, then the payload. scan() walks a buffer until a length or checksum fails. Decoders
 * read through Reader and reject any payload with bytes left over.
 */
#include "JournalFrame.h"

#include "Crc32c.h"

namespace ferrow {

namespace {

// Kind byte of an entry as it arrived; ledger marks use 2 and 3, so the kinds never overlap.
constexpr std::uint8_t kEntryKind = 1;
// A retried record: an entry followed by its first number and its retry. A kind of its own, so
// that journals without retries keep the format that older versions read.
constexpr std::uint8_t kRetriedEntryKind = 4;

// Little-endian: 0x01020304 goes out as the bytes 04 03 02 01.
void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Reads from the highest byte down, so 04 03 02 01 comes back as 0x01020304.
std::uint32_t getU32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
std::uint64_t getU64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Reads fields from a payload without ever stepping past its end.
struct Reader {
    std::string_view rest;
    // Nothing sets ok back to true, so one short read makes the caller discard the whole payload.
    bool ok = true;
    std::uint8_t u8() {
        if (rest.size() < 1)
            return ok = false, 0;
        const auto v = static_cast<std::uint8_t>(rest[0]);
        rest.remove_prefix(1);
        return v;
    }
    std::uint32_t u32() {
        if (rest.size() < 4)
            return ok = false, 0;
        const auto v = getU32(rest.data());
        rest.remove_prefix(4);
        return v;
    }
    std::uint64_t u64() {
        if (rest.size() < 8)
            return ok = false, 0;
        const auto v = getU64(rest.data());
        rest.remove_prefix(8);
        return v;
    }
    std::string text() {
        const std::uint32_t size = u32();
        // A length claiming more than what is left fails here instead of reading past the end.
        if (!ok || rest.size() < size)
            return ok = false, std::string();
        std::string v(rest.substr(0, size));
        rest.remove_prefix(size);
        return v;
    }
};

} // namespace

void JournalFrame::append(std::string& out, std::string_view payload) {
    std::string header;
    // The length is written first so the checksum can cover it as well as the payload.
    putU32(header, static_cast<std::uint32_t>(payload.size()));
    std::uint32_t crc = Crc32c::compute(header.data(), 4);
    crc = Crc32c::compute(payload.data(), payload.size(), crc);
    putU32(header, crc);
    out += header;
    out += payload;
}

std::string JournalFrame::encodeEntry(const JournalEntry& entry) {
    std::string payload;
    // A zero retry keeps the plain entry kind and omits the two trailing numbers.
    const bool retried = entry.retry != 0;
    payload += static_cast<char>(retried ? kRetriedEntryKind : kEntryKind);
    putU64(payload, entry.seq);
    payload += static_cast<char>(entry.rows);
    // Each value is a u32 length followed by its bytes, the layout Reader::text expects.
    for (const auto& value : entry.values) {
        putU32(payload, static_cast<std::uint32_t>(value.size()));
        payload += value;
    }
    if (retried) {
        putU64(payload, entry.record);
        putU64(payload, entry.retry);
    }
    return payload;
}

std::optional<JournalEntry> JournalFrame::decodeEntry(std::string_view payload) {
    Reader in{payload};
    const std::uint8_t kind = in.u8();
    if (kind != kEntryKind && kind != kRetriedEntryKind)
        return std::nullopt;
    JournalEntry entry;
    entry.seq = in.u64();
    entry.rows = in.u8();
    for (auto& value : entry.values)
        value = in.text();
    if (kind == kRetriedEntryKind) {
        entry.record = in.u64();
        entry.retry = in.u64();
        // A zero means not retried, so a retried entry carrying one is damage.
        if (entry.record == 0 || entry.retry == 0)
            return std::nullopt;
    }
    // Trailing bytes or row flags beyond UsersRow|ValueRow (3) mean the payload is not a whole
    // entry.
    if (!in.ok || !in.rest.empty() || entry.rows > (UsersRow | ValueRow))
        return std::nullopt;
    return entry;
}

std::string JournalFrame::encodeMark(const LedgerMark& mark) {
    std::string payload;
    payload += static_cast<char>(mark.kind);
    putU64(payload, mark.through);
    putU32(payload, static_cast<std::uint32_t>(mark.transaction.size()));
    payload += mark.transaction;
    // Only a Begin carries the server; a Done ends after its transaction text.
    if (mark.kind == LedgerMark::Begin) {
        putU32(payload, static_cast<std::uint32_t>(mark.server.systemId.size()));
        payload += mark.server.systemId;
        putU32(payload, mark.server.timeline);
        putU32(payload, mark.server.backendPid);
        putU64(payload, mark.server.rowsEnd);
    }
    return payload;
}

std::optional<LedgerMark> JournalFrame::decodeMark(std::string_view payload) {
    Reader in{payload};
    const std::uint8_t kind = in.u8();
    if (kind != LedgerMark::Begin && kind != LedgerMark::Done)
        return std::nullopt;
    LedgerMark mark;
    mark.kind = static_cast<LedgerMark::Kind>(kind);
    mark.through = in.u64();
    mark.transaction = in.text();
    // A Begin written before the server was kept ends here.
    if (in.ok && mark.kind == LedgerMark::Begin && !in.rest.empty()) {
        mark.server.systemId = in.text();
        mark.server.timeline = in.u32();
        mark.server.backendPid = in.u32();
        // A Begin written before the rows' end was kept ends here.
        if (in.ok && !in.rest.empty())
            mark.server.rowsEnd = in.u64();
    }
    if (!in.ok || !in.rest.empty())
        return std::nullopt;
    return mark;
}

JournalFrame::Scan JournalFrame::scan(std::string_view bytes, std::size_t maxFrames) {
    Scan result;
    std::size_t at = 0;
    // Stops when less than a header remains or maxFrames good frames are taken.
    while (bytes.size() - at >= kHeaderSize && result.payloads.size() < maxFrames) {
        const std::uint32_t size = getU32(bytes.data() + at);
        // A size of 0 never comes from the encoders, whose payloads start with a kind byte.
        if (size == 0 || size > kMaxPayload || bytes.size() - at - kHeaderSize < size)
            break;
        std::uint32_t crc = Crc32c::compute(bytes.data() + at, 4);
        crc = Crc32c::compute(bytes.data() + at + kHeaderSize, size, crc);
        if (crc != getU32(bytes.data() + at + 4))
            break;
        result.payloads.push_back(bytes.substr(at + kHeaderSize, size));
        at += kHeaderSize + size;
    }
    result.validBytes = at;
    // Example: 20 bytes holding one 13-byte frame leave 7, too few for a header, so validBytes is
    // 13 and damaged is true; stopping at maxFrames is not damage.
    result.damaged = at < bytes.size() && result.payloads.size() < maxFrames;
    return result;
}

} // namespace ferrow
