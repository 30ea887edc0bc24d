// Starts FerrowServer or Basewright as the Start menu does: both read and write their files in
// the working directory, and the install folder under Program Files is not the user's to write,
// so each gets a folder of the user's own, %LOCALAPPDATA%\<program>, prepared on every start.
//   ferrow-start.exe FerrowServer|Basewright [arguments for the program]
// The installed manual replaces a different copy there; the SQL scripts are copied only when
// missing, so that an operator's own edits stay. The Windows twin of packaging/ferrow-start.
#include "WindowsCommandLine.h"

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::wstring folderOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring systemMessage(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring result = text ? text : L"";
    if (text)
        LocalFree(text);
    while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r'))
        result.pop_back();
    return result.empty() ? L"error " + std::to_wstring(code) : result;
}

int fail(const std::wstring& text) {
    MessageBoxW(nullptr, text.c_str(), L"Ferrow", MB_ICONERROR | MB_OK);
    return 1;
}

struct FileHandle {
    HANDLE handle;
    ~FileHandle() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

// Opened for reading alongside anyone else, a viewer that holds the manual open included.
HANDLE openShared(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool sameBytes(const std::wstring& a, const std::wstring& b) {
    const FileHandle first{openShared(a)};
    const FileHandle second{openShared(b)};
    LARGE_INTEGER firstSize{}, secondSize{};
    if (first.handle == INVALID_HANDLE_VALUE || second.handle == INVALID_HANDLE_VALUE ||
        !GetFileSizeEx(first.handle, &firstSize) || !GetFileSizeEx(second.handle, &secondSize) ||
        firstSize.QuadPart != secondSize.QuadPart)
        return false;
    std::vector<char> one(64 * 1024), other(64 * 1024);
    for (;;) {
        DWORD n = 0, m = 0;
        if (!ReadFile(first.handle, one.data(), DWORD(one.size()), &n, nullptr) ||
            !ReadFile(second.handle, other.data(), DWORD(other.size()), &m, nullptr) || n != m ||
            std::memcmp(one.data(), other.data(), n) != 0)
            return false;
        if (n == 0)
            return true;
    }
}

// The manual is rewritten only when it differs, so a viewer holding it open meets no failed copy
// on an ordinary start. A replacement goes in whole through a file of its own name (two starts at
// once do not share one); false when it could not, and the older manual stays.
bool refresh(const std::wstring& from, const std::wstring& to, const std::wstring& folder) {
    if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES)
        return true; // a build without the manual
    if (sameBytes(from, to))
        return true;
    wchar_t partial[MAX_PATH + 1];
    if (!GetTempFileNameW(folder.c_str(), L"chm", 0, partial))
        return false;
    if (CopyFileW(from.c_str(), partial, FALSE) && MoveFileExW(partial, to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    const DWORD error = GetLastError();
    DeleteFileW(partial);
    SetLastError(error);
    return false;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring program = argv && argc >= 2 ? argv[1] : L"";
    if (program != L"FerrowServer" && program != L"Basewright") {
        if (argv)
            LocalFree(argv);
        return fail(L"Использование: ferrow-start.exe FerrowServer|Basewright");
    }

    wchar_t self[32768];
    const DWORD selfLength = GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
    const std::wstring installed = folderOf(std::wstring(self, selfLength));
    const std::wstring exe = installed + L"\\" + program + L".exe";
    std::wstring commandLine = ferrow::quotedWindowsArgument(exe);
    for (int i = 2; i < argc; ++i)
        commandLine += L" " + ferrow::quotedWindowsArgument(argv[i]);
    LocalFree(argv);

    PWSTR local = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)))
        return fail(L"Не найдена папка LocalAppData пользователя.");
    const std::wstring folder = std::wstring(local) + L"\\" + program;
    CoTaskMemFree(local);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(L"Не удалось создать папку " + folder + L": " + systemMessage(GetLastError()));

    // A manual that cannot be replaced (a viewer holds it open) is no reason to keep the program
    // from starting; the older one stays, and the next start tries again.
    refresh(installed + L"\\Manual.chm", folder + L"\\Manual.chm", folder);
    if (program == L"Basewright") {
        for (const wchar_t* sql : {L"Users.sql", L"Values.sql"}) {
            const std::wstring to = folder + L"\\" + sql;
            if (GetFileAttributesW(to.c_str()) == INVALID_FILE_ATTRIBUTES &&
                !CopyFileW((installed + L"\\" + sql).c_str(), to.c_str(), TRUE))
                return fail(L"Не удалось скопировать " + std::wstring(sql) + L" в " + folder + L": " +
                            systemMessage(GetLastError()));
        }
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process))
        return fail(L"Не удалось запустить " + exe + L": " + systemMessage(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
