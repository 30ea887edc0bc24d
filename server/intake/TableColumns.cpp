/*
 * Finds the real spelling of wanted column names by asking the server for a table's shape with a
 * query that returns no rows. Each wanted name is then matched against the column names of that
 * empty result.
 */
#include "TableColumns.h"

#include "PgConnection.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace ferrow {

namespace {
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}
} // namespace

std::vector<std::string> TableColumns::lookUp(PgConnection& connection, const std::string& table,
                                              const std::vector<const char*>& wanted) {
    const PgResult shape = connection.exec("SELECT * FROM " + PgConnection::quoteIdentifier(table) + " LIMIT 0");
    std::vector<std::string> realNames(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        std::optional<std::string> found;
        for (int c = 0; c < shape.columns(); ++c) {
            const std::string name = shape.columnName(c);
            // An exact match ends the search even after a case-insensitive candidate was found.
            // Otherwise the first column that matches without regard to case is kept, so
            // "datebirth" serves a wanted "DateBirth".
            if (name == wanted[i]) {
                found = name;
                break;
            }
            if (!found && equalsIgnoringCase(name, wanted[i]))
                found = name;
        }
        if (found)
            realNames[i] = *found;
    }
    return realNames;
}

std::string TableColumns::missingColumnText(const char* column) {
    return std::string("FDQuery: Field '") + column + "' not found";
}

} // namespace ferrow
