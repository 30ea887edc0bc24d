#include "WindowsService.h"
#include "WindowsCommandLine.h"

#include <stdexcept>

#ifdef _WIN32

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>

namespace ferrow {

namespace {

std::wstring wide(const std::string& text) {
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring result(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), n);
    return result;
}

std::runtime_error systemError(const std::string& what) {
    const DWORD code = GetLastError();
    wchar_t* buffer = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (buffer) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, buffer, -1, nullptr, 0, nullptr, nullptr);
        text.resize(std::size_t(n > 0 ? n - 1 : 0));
        WideCharToMultiByte(CP_UTF8, 0, buffer, -1, text.data(), n, nullptr, nullptr);
        LocalFree(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
    }
    return std::runtime_error(what + ": " + (text.empty() ? "error " + std::to_string(code) : text));
}

struct ServiceHandle {
    SC_HANDLE handle;
    ~ServiceHandle() {
        if (handle)
            CloseServiceHandle(handle);
    }
};

// The service's state, shared with the manager's callbacks, which take no context of ours.
SERVICE_STATUS_HANDLE g_status = nullptr;
const std::function<int(WindowsService::Control&)>* g_body = nullptr;
const wchar_t* const kAccount = L"NT SERVICE\\ferrowd";
std::mutex g_mutex;
WindowsService::Control::Stop g_stop;
int g_exit = 0;

// Every status goes through here, so that the stop's progress never reports after STOPPED.
std::mutex g_statusMutex;
DWORD g_checkPoint = 0;

void report(DWORD state, DWORD exitCode = 0, DWORD waitHint = 0) {
    std::lock_guard lock(g_statusMutex);
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
                                 : 0;
    status.dwWin32ExitCode = exitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    // A pending state that does not advance its check point within the hint counts as hung.
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? ++g_checkPoint : 0;
    status.dwWaitHint = waitHint;
    SetServiceStatus(g_status, &status);
}

// While the journal is written at a stop, the manager hears every second that the stop goes on;
// a single long wait hint would let it give up on a stop that takes longer, and a shutdown would
// not know how long to wait.
class StopProgress {
public:
    void start() {
        std::lock_guard lock(m_mutex);
        if (m_thread.joinable())
            return;
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            while (!m_done) {
                report(SERVICE_STOP_PENDING, 0, kHint);
                m_changed.wait_for(lock, std::chrono::seconds(1), [this] { return m_done; });
            }
        });
    }
    void finish() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    static constexpr DWORD kHint = 5000;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};
StopProgress g_stopProgress;

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
    switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN: // before the system's processes go: the journal still has its disk
    case SERVICE_CONTROL_SHUTDOWN: {
        g_stopProgress.start();
        WindowsService::Control::Stop stop;
        {
            std::lock_guard lock(g_mutex);
            stop = g_stop;
        }
        if (stop)
            stop(code == SERVICE_CONTROL_STOP ? "Остановка службы по команде"
                                              : "Остановка службы: Windows завершает работу");
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    g_status = RegisterServiceCtrlHandlerExW(L"ferrowd", control, nullptr);
    if (!g_status)
        return;
    report(SERVICE_START_PENDING, 0, 30000);
    WindowsService::Control hooks;
    hooks.running = [] { report(SERVICE_RUNNING); };
    hooks.onStop = [](WindowsService::Control::Stop stop) {
        std::lock_guard lock(g_mutex);
        g_stop = std::move(stop);
    };
    try {
        g_exit = (*g_body)(hooks);
    } catch (const std::exception&) {
        g_exit = 1;
    }
    {
        std::lock_guard lock(g_mutex);
        g_stop = nullptr;
    }
    g_stopProgress.finish();
    report(SERVICE_STOPPED, DWORD(g_exit));
}

std::function<void()> g_consoleStop;
std::mutex g_consoleMutex;
std::condition_variable g_consoleFinished;
bool g_finished = false;

BOOL WINAPI consoleEvent(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE; // Ctrl+C and Ctrl+Break go on to the C run time's signals
    std::unique_lock lock(g_consoleMutex);
    if (g_consoleStop)
        g_consoleStop(); // only posts the stop to the daemon's loop
    // The process ends when this returns: wait for the journal to be written first.
    g_consoleFinished.wait_for(lock, std::chrono::seconds(20), [] { return g_finished; });
    return TRUE;
}

} // namespace

void WindowsService::install(const std::string& folder, const std::vector<std::string>& arguments) {
    wchar_t exe[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, exe, DWORD(std::size(exe)));
    if (length == 0 || length >= std::size(exe))
        throw systemError("cannot find ferrowd.exe's own path");
    std::wstring command = quotedWindowsArgument(exe) + L" --service " + quotedWindowsArgument(wide(folder));
    for (const auto& argument : arguments)
        command += L" " + quotedWindowsArgument(wide(argument));
    ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
    if (!manager.handle)
        throw systemError("cannot open the service control manager");
    // Its own virtual account, not LocalSystem: what the service may touch is what its folder's
    // permissions give that account, and a file planted there cannot borrow the system's rights.
    ServiceHandle service{CreateServiceW(manager.handle, L"ferrowd", L"Ferrow record intake server (ferrowd)",
                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                         SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                         kAccount, nullptr)};
    if (!service.handle)
        throw systemError("cannot register the service ferrowd");
    std::wstring description =
        L"Receives Ferrow records over TCP and stores them in PostgreSQL; works in " + wide(folder);
    SERVICE_DESCRIPTIONW text{description.data()};
    ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &text);

    // A crash, or an end with an error, starts it again: soon at first, then once a minute; a day
    // without failure forgets the count.
    SC_ACTION restarts[] = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = DWORD(std::size(restarts));
    failure.lpsaActions = restarts;
    if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
        const auto error = systemError("cannot set the service's restart after a failure");
        DeleteService(service.handle);
        throw error;
    }
    SERVICE_FAILURE_ACTIONS_FLAG onErrors{TRUE};
    ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors);
    // Time at shutdown to store or keep what the journal holds.
    SERVICE_PRESHUTDOWN_INFO preshutdown{30000};
    ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown);
}

void WindowsService::remove() {
    ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager.handle)
        throw systemError("cannot open the service control manager");
    ServiceHandle service{OpenServiceW(manager.handle, L"ferrowd", DELETE)};
    if (!service.handle || !DeleteService(service.handle))
        throw systemError("cannot remove the service ferrowd");
}

int WindowsService::run(const std::function<int(Control&)>& body) {
    g_body = &body;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"ferrowd"), serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table))
        throw systemError("--service is for the service control manager (use --install-service)");
    return g_exit;
}

void WindowsService::onConsoleEnd(std::function<void()> stop) {
    const bool first = [&] {
        std::lock_guard lock(g_consoleMutex);
        const bool none = !g_consoleStop;
        g_consoleStop = std::move(stop);
        return none && g_consoleStop;
    }();
    if (first)
        SetConsoleCtrlHandler(consoleEvent, TRUE);
}

void WindowsService::finished() {
    {
        std::lock_guard lock(g_consoleMutex);
        g_finished = true;
    }
    g_consoleFinished.notify_all();
}

} // namespace ferrow

#else

namespace ferrow {

namespace {
std::runtime_error noServices() {
    return std::runtime_error(
        "Windows services exist only on Windows; on Linux use the systemd unit ferrowd.service");
}
} // namespace

void WindowsService::install(const std::string&, const std::vector<std::string>&) {
    throw noServices();
}
void WindowsService::remove() {
    throw noServices();
}
int WindowsService::run(const std::function<int(Control&)>&) {
    throw noServices();
}
void WindowsService::onConsoleEnd(std::function<void()>) {}
void WindowsService::finished() {}

} // namespace ferrow

#endif
