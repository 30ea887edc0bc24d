/*
 * Thin accessors over one PGresult, each going through the loaded library's pointer; the shared
 * m_library keeps those functions loaded while the result lives.
 */
#include "PgResult.h"

namespace ferrow {

PgResult::PgResult(std::shared_ptr<const PgLibrary> library, PGresult* result)
    : m_library(std::move(library)), m_result(result, Clear{m_library.get()}) {}

int PgResult::rows() const {
    return m_library->ntuples(m_result.get());
}

int PgResult::columns() const {
    return m_library->nfields(m_result.get());
}

std::string PgResult::columnName(int column) const {
    const char* name = m_library->fname(m_result.get(), column);
    return name ? name : "";
}

std::string PgResult::value(int row, int column) const {
    // libpq gives empty text for a NULL value, so only isNull() tells NULL from empty.
    return m_library->getvalue(m_result.get(), row, column);
}

bool PgResult::isNull(int row, int column) const {
    return m_library->getisnull(m_result.get(), row, column) != 0;
}

} // namespace ferrow
