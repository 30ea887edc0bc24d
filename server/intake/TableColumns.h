#pragma once

#include <string>
#include <vector>

namespace ferrow {

class PgConnection;

// The real names of a table's columns that the store sets, looked up once per connection.
// Names match without regard to letter case, an exact match winning, so columns that the server
// keeps in lower case are found.
class TableColumns {
public:
    // One name for each wanted column, empty where the table has none. Throws DatabaseError
    // when the table is missing or not readable.
    static std::vector<std::string> lookUp(PgConnection& connection, const std::string& table,
                                           const std::vector<const char*>& wanted);
    // The error a missing column gives: "FDQuery: Field '<name>' not found".
    static std::string missingColumnText(const char* column);
};

} // namespace ferrow
