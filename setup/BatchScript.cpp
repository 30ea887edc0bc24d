#include "BatchScript.h"

#include "CodePage.h"
#include "InOutError.h"
#include "Platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ferrow {

namespace {

constexpr std::string_view kUsersScript = "Users.sql";
constexpr std::string_view kValuesScript = "Values.sql";

// The two lines before each command: go to the root, then show where the console stands.
std::string_view changeToRoot(BatchScript::Flavour flavour) {
    return flavour == BatchScript::Flavour::WindowsBatch ? "cd\\" : "cd /";
}
std::string_view showDirectory(BatchScript::Flavour flavour) {
    return flavour == BatchScript::Flavour::WindowsBatch ? "cd" : "pwd";
}

// The open script file. Every step reports its failure as InOutError; the destructor only
// releases, so an error path never hides the first error behind a second one.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& name) : m_name(name) {
#ifdef _WIN32
        const int wlen = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
        std::wstring wide(wlen, L'\0');
        MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), wlen);
        m_handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE)
            throw InOutError(int(GetLastError()));
#else
        m_fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (m_fd < 0)
            throw InOutError(errno);
#endif
    }

    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    ~ScriptFile() {
        if (isOpen()) {
            release();
            // Only a failed write leaves the file open here: drop the half-written script.
            Platform::deleteFile(m_name);
        }
    }

    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
#ifdef _WIN32
            DWORD written = 0;
            if (!WriteFile(m_handle, bytes.data() + done, DWORD(bytes.size() - done), &written, nullptr))
                throw InOutError(int(GetLastError()));
#else
            const ssize_t written = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                throw InOutError(errno);
            }
#endif
            done += std::size_t(written);
        }
    }

    // A script that existed before keeps its old mode when truncated; make sure whoever may read
    // it may also run it.
    void makeExecutable() {
#ifndef _WIN32
        struct stat st {};
        if (::fstat(m_fd, &st) != 0)
            throw InOutError(errno);
        const mode_t wanted = st.st_mode | ((st.st_mode & 0444) >> 2);
        if (wanted != st.st_mode && ::fchmod(m_fd, wanted & 07777) != 0)
            throw InOutError(errno);
#endif
    }

    void close() {
        // Written data may still be lost at close (a full disk on a network share): that is a
        // failed step too, and the script must not be started.
        const int error = release();
        if (error != 0) {
            Platform::deleteFile(m_name);
            throw InOutError(error);
        }
    }

private:
    bool isOpen() const {
#ifdef _WIN32
        return m_handle != INVALID_HANDLE_VALUE;
#else
        return m_fd >= 0;
#endif
    }

    // Closes the handle; returns the system error code, 0 on success.
    int release() {
#ifdef _WIN32
        const BOOL ok = CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
        return ok ? 0 : int(GetLastError());
#else
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0 ? 0 : errno;
#endif
    }

    std::string m_name;
#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_fd = -1;
#endif
};

std::string batchLiteral(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

// A single-quoted word of the POSIX shell; a quotation mark of its own closes the quotes, is
// escaped, and opens them again.
std::string shellLiteral(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

} // namespace

BatchScript::Flavour BatchScript::nativeFlavour() {
#ifdef _WIN32
    return Flavour::WindowsBatch;
#else
    return Flavour::PosixShell;
#endif
}

std::string BatchScript::fileName(Flavour flavour) {
    return flavour == Flavour::WindowsBatch ? "Base.bat" : "Base.sh";
}

std::string BatchScript::lineEnd(Flavour flavour) {
    return flavour == Flavour::WindowsBatch ? "\r\n" : "\n";
}

std::string BatchScript::clientCommand(Flavour flavour, std::string_view P, std::string_view N,
                                       std::string_view D, std::string_view sqlFile) {
    if (flavour == Flavour::WindowsBatch) {
        // cmd expands %NAME% even between quotation marks, so a folder or name with a "%" would
        // turn into whatever the environment holds; "%%" in a batch file stands for one "%".
        std::string command;
        command += '"';
        command += batchLiteral(P);
        command += "\\psql.exe\" -U ";
        command += batchLiteral(N);
        command += " -f \"";
        command += batchLiteral(D);
        command += '\\';
        command += sqlFile;
        command += '"';
        return command;
    }
    // Every value in single quotes, so that "$", backticks, quotation marks and blanks stay
    // literal: a name with a blank is one argument, a folder named $(...) runs nothing.
    std::string path(P);
    path += "/psql";
    std::string file(D);
    file += '/';
    file += sqlFile;
    return shellLiteral(path) + " -U " + shellLiteral(N) + " -f " + shellLiteral(file);
}

std::string BatchScript::compose(Flavour flavour, std::string_view P, std::string_view N,
                                 std::string_view D) {
    const std::string end = lineEnd(flavour);
    std::string text;
    for (std::string_view sqlFile : {kUsersScript, kValuesScript}) {
        text.append(changeToRoot(flavour)).append(end);
        text.append(showDirectory(flavour)).append(end);
        text.append(clientCommand(flavour, P, N, D, sqlFile)).append(end);
    }
    return text;
}

void BatchScript::write(Flavour flavour, const std::string& P, const std::string& N) {
    const std::string end = lineEnd(flavour);
    const auto line = [&](std::string_view utf8) { return CodePage::fromUtf8ForConsole(utf8) + end; };

    ScriptFile file(fileName(flavour));
    for (std::string_view sqlFile : {kUsersScript, kValuesScript}) {
        file.write(line(changeToRoot(flavour)));
        file.write(line(showDirectory(flavour)));
        // The working directory is read at each command, as the script's own plan reads it.
        file.write(line(clientCommand(flavour, P, N, Platform::currentDirectory(), sqlFile)));
    }
    if (flavour == Flavour::PosixShell)
        file.makeExecutable();
    file.close();
}

void BatchScript::remove(Flavour flavour) {
    Platform::deleteFile(fileName(flavour));
}

} // namespace ferrow
