#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace ferrow {

// Which rows a record writes. The first record of a run that reaches the store writes the
// person's users row and fixes the run's GUID; every record with that same GUID writes a value
// row when its SendData is neither empty nor a single blank. Decided in arrival order, once per
// record, whatever becomes of its rows later.
class FirstRecordRule {
public:
    // Returns JournalRows flags (UsersRow, ValueRow).
    std::uint8_t decide(const std::string& guid, const std::string& sendData);
    std::string guid() const;

private:
    mutable std::mutex m_mutex;
    std::string m_guid; // FGUIDisEmpety
};

} // namespace ferrow
