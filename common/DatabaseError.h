#pragma once

#include <stdexcept>
#include <string>

namespace ferrow {

// An error reported by PostgreSQL or by its client library. The UI shows these in the database
// layer's own error window, with the details the server gave, instead of the plain error box.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& message, std::string sqlState = {}, std::string detail = {},
                           std::string hint = {}, bool connectionBroken = false)
        : std::runtime_error(message), m_sqlState(std::move(sqlState)), m_detail(std::move(detail)),
          m_hint(std::move(hint)), m_connectionBroken(connectionBroken) {}

    const std::string& sqlState() const { return m_sqlState; }
    const std::string& detail() const { return m_detail; }
    const std::string& hint() const { return m_hint; }
    // True when libpq reported the connection itself as gone, not just this statement as failed.
    bool connectionBroken() const { return m_connectionBroken; }

private:
    std::string m_sqlState;
    std::string m_detail;
    std::string m_hint;
    bool m_connectionBroken;
};

} // namespace ferrow
