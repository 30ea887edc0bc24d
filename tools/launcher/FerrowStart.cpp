// Starts FerrowServer or Basewright as the Start menu does: both read and write their files in
// the working directory, and the install folder under Program Files is not the user's to write,
// so each gets a folder of the user's own, %LOCALAPPDATA%\<program>, prepared on every start.
//   ferrow-start.exe FerrowServer|Basewright [arguments for the program]
// The installed manual replaces an older copy there; the SQL scripts are copied only when
// missing, so that an operator's own edits stay. The Windows twin of packaging/ferrow-start.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <string>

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

// A replaced manual goes in whole: a reader never meets half a file.
bool refresh(const std::wstring& from, const std::wstring& to) {
    if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES)
        return true; // a build without the manual
    const std::wstring partial = to + L".new";
    return CopyFileW(from.c_str(), partial.c_str(), FALSE) &&
           MoveFileExW(partial.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring quoted(const std::wstring& arg) {
    return L"\"" + arg + L"\"";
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
    std::wstring commandLine = quoted(exe);
    for (int i = 2; i < argc; ++i)
        commandLine += L" " + quoted(argv[i]);
    LocalFree(argv);

    PWSTR local = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)))
        return fail(L"Не найдена папка LocalAppData пользователя.");
    const std::wstring folder = std::wstring(local) + L"\\" + program;
    CoTaskMemFree(local);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(L"Не удалось создать папку " + folder + L": " + systemMessage(GetLastError()));

    if (!refresh(installed + L"\\Manual.chm", folder + L"\\Manual.chm"))
        return fail(L"Не удалось скопировать Manual.chm в " + folder + L": " + systemMessage(GetLastError()));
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
