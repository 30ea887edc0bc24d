#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace ferrow {

// The PostgreSQL client library, loaded at run time so that the program starts and logs records
// on a machine without it. Only the declarations come from libpq's header; every call goes
// through the function pointers below, which stay valid as long as this object lives.
class PgLibrary {
public:
    // The library's file name on this system: "libpq.dll" on Windows, "libpq.so.5" elsewhere.
    static const char* defaultName();

    // Loads the library and resolves every function the store uses. Throws DatabaseError
    // ("The PostgreSQL client library could not be loaded …") when the file or a function is missing.
    static std::shared_ptr<const PgLibrary> load(const std::string& fileName);

    ~PgLibrary();
    PgLibrary(const PgLibrary&) = delete;
    PgLibrary& operator=(const PgLibrary&) = delete;

    decltype(&PQconnectStartParams) connectStartParams = nullptr;
    decltype(&PQconnectPoll) connectPoll = nullptr;
    decltype(&PQstatus) status = nullptr;
    decltype(&PQerrorMessage) errorMessage = nullptr;
    decltype(&PQfinish) finish = nullptr;
    decltype(&PQsocket) socket = nullptr;
    decltype(&PQsetNoticeProcessor) setNoticeProcessor = nullptr;
    decltype(&PQexec) exec = nullptr;
    decltype(&PQexecParams) execParams = nullptr;
    decltype(&PQprepare) prepare = nullptr;
    decltype(&PQexecPrepared) execPrepared = nullptr;
    decltype(&PQresultStatus) resultStatus = nullptr;
    decltype(&PQresultErrorField) resultErrorField = nullptr;
    decltype(&PQclear) clear = nullptr;
    decltype(&PQntuples) ntuples = nullptr;
    decltype(&PQnfields) nfields = nullptr;
    decltype(&PQfname) fname = nullptr;
    decltype(&PQgetvalue) getvalue = nullptr;
    decltype(&PQgetisnull) getisnull = nullptr;

private:
    PgLibrary() = default;
    void* m_handle = nullptr;
};

} // namespace ferrow
