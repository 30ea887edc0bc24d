/*
 * Decides rows under one mutex: each call while the stored GUID is empty takes its GUID and a
 * users row.
 */
#include "FirstRecordRule.h"

#include "JournalFrame.h"

namespace ferrow {

std::uint8_t FirstRecordRule::decide(const std::string& guid, const std::string& sendData) {
    std::lock_guard lock(m_mutex);
    std::uint8_t rows = NoRows;
    if (m_guid.empty()) {
        m_guid = guid;
        rows |= UsersRow;
    }
    // A call that has just stored its GUID matches it here.
    if (sendData != " " && !sendData.empty() && m_guid == guid)
        rows |= ValueRow;
    return rows;
}

std::string FirstRecordRule::guid() const {
    std::lock_guard lock(m_mutex);
    return m_guid;
}

} // namespace ferrow
