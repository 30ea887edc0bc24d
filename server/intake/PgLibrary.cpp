#include "PgLibrary.h"

#include "DatabaseError.h"

#include <string>
#include <type_traits>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace ferrow {

namespace {

const std::string kLoadFailed = "The PostgreSQL client library could not be loaded";

#ifdef _WIN32
// The client library comes from the program's own folder, else from System32, and never from
// the working folder or PATH: a service's working folder, or a folder on PATH, may be one that
// others can write, and a DLL planted there would run with the program's rights. What libpq
// itself loads (its TLS libraries in another build) is looked for beside it first.
HMODULE loadFromOwnFolder(const std::string& fileName) {
    std::wstring name(fileName.begin(), fileName.end()); // a plain ASCII name such as libpq.dll
    std::wstring own(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, own.data(), DWORD(own.size()));
        if (n == 0)
            return nullptr;
        if (n < own.size()) {
            own.resize(n);
            break;
        }
        own.resize(own.size() * 2);
    }
    own.erase(own.find_last_of(L"\\/") + 1);
    const std::wstring beside = own + name;
    const DWORD dependencies =
        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    if (GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES)
        return LoadLibraryExW(beside.c_str(), nullptr, dependencies);
    return LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}
#endif

// Once loaded, the client library stays in memory until the process ends: releasing the handle
// only balances the count. libpq and the libraries it brings (TLS, Kerberos) leave thread-local
// state and per-thread clean-up behind; unloading them while threads run left a stale entry in a
// thread's table of thread-local blocks, which LeakSanitizer's scan at exit crashed on.
void* openLibrary(const std::string& fileName, std::string& why) {
#ifdef _WIN32
    HMODULE handle = loadFromOwnFolder(fileName);
    if (!handle) {
        why = "error " + std::to_string(GetLastError());
        return nullptr;
    }
    HMODULE pinned = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(handle), &pinned);
    return reinterpret_cast<void*>(handle);
#else
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* text = dlerror();
        why = text ? text : "";
    }
    return handle;
#endif
}

void closeLibrary(void* handle) {
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(handle));
#else
    dlclose(handle);
#endif
}

void* findSymbol(void* handle, const char* name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

} // namespace

const char* PgLibrary::defaultName() {
#ifdef _WIN32
    return "libpq.dll";
#else
    return "libpq.so.5";
#endif
}

std::shared_ptr<const PgLibrary> PgLibrary::load(const std::string& fileName) {
    std::string why;
    void* handle = openLibrary(fileName, why);
    if (!handle)
        throw DatabaseError(kLoadFailed + " (" + fileName + (why.empty() ? "" : ": " + why) + ")");

    std::shared_ptr<PgLibrary> library(new PgLibrary);
    library->m_handle = handle; // from here on the destructor releases it, also when a symbol is missing

    auto resolve = [&](auto& pointer, const char* name) {
        void* symbol = findSymbol(handle, name);
        if (!symbol)
            throw DatabaseError(kLoadFailed + " (" + fileName + ": " + name + " is missing)");
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(symbol);
    };
    resolve(library->connectStartParams, "PQconnectStartParams");
    resolve(library->connectPoll, "PQconnectPoll");
    resolve(library->status, "PQstatus");
    resolve(library->errorMessage, "PQerrorMessage");
    resolve(library->finish, "PQfinish");
    resolve(library->socket, "PQsocket");
    resolve(library->setNoticeProcessor, "PQsetNoticeProcessor");
    resolve(library->exec, "PQexec");
    resolve(library->execParams, "PQexecParams");
    resolve(library->prepare, "PQprepare");
    resolve(library->execPrepared, "PQexecPrepared");
    resolve(library->resultStatus, "PQresultStatus");
    resolve(library->resultErrorField, "PQresultErrorField");
    resolve(library->clear, "PQclear");
    resolve(library->ntuples, "PQntuples");
    resolve(library->nfields, "PQnfields");
    resolve(library->fname, "PQfname");
    resolve(library->getvalue, "PQgetvalue");
    resolve(library->getisnull, "PQgetisnull");
    return library;
}

PgLibrary::~PgLibrary() {
    if (m_handle)
        closeLibrary(m_handle);
}

} // namespace ferrow
