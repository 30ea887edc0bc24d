#pragma once

#include "PgLibrary.h"

#include <memory>
#include <string>

namespace ferrow {

// One successful query result; PQclear runs when the last owner lets go.
class PgResult {
public:
    PgResult(std::shared_ptr<const PgLibrary> library, PGresult* result);

    int rows() const;
    int columns() const;
    std::string columnName(int column) const;
    std::string value(int row, int column) const;
    bool isNull(int row, int column) const;

private:
    struct Clear {
        const PgLibrary* library;
        void operator()(PGresult* result) const { library->clear(result); }
    };
    std::shared_ptr<const PgLibrary> m_library;
    std::unique_ptr<PGresult, Clear> m_result;
};

} // namespace ferrow
