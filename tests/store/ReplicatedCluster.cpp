#include "ReplicatedCluster.h"

#include <stdexcept>

#ifdef _WIN32

namespace ferrow::test {

// initdb, pg_basebackup and pg_ctl run as the postgres user: a POSIX arrangement. On Windows the
// cases that need a standby skip themselves.
bool ReplicatedCluster::available() {
    return false;
}
// Throws on every call, so no live object ever reaches the stubs below; available() returning
// false lets cases skip before getting here.
ReplicatedCluster::ReplicatedCluster(Mode) {
    throw std::runtime_error("no throwaway PostgreSQL standby on Windows");
}
ReplicatedCluster::~ReplicatedCluster() = default;
ServerAddress ReplicatedCluster::primary() const {
    return {};
}
ServerAddress ReplicatedCluster::standby() const {
    return {};
}
ServerAddress ReplicatedCluster::both() const {
    return {};
}
void ReplicatedCluster::holdCommitsAfterTheStandbyHasThem() {}
void ReplicatedCluster::crashPrimary() {}
void ReplicatedCluster::promoteStandby() {}
void ReplicatedCluster::run(const std::string&) const {}
void ReplicatedCluster::startServer(const std::string&, const std::string&, int, const std::string&) const {}

} // namespace ferrow::test

#else

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ferrow::test {

namespace {

// Tries the versions in the listed order and takes the first bin folder holding both initdb and
// pg_basebackup. An empty string means none was found, which available() turns into false.
std::string serverBin() {
    for (const char* version : {"15", "16", "17", "14", "13"}) {
        const std::string bin = std::string("/usr/lib/postgresql/") + version + "/bin";
        if (std::filesystem::exists(bin + "/initdb") && std::filesystem::exists(bin + "/pg_basebackup"))
            return bin;
    }
    return {};
}

// Binding to port 0 lets the kernel pick an unused port on that address, and getsockname reads it
// back. The socket is closed and the port is returned in host byte order. A failed socket, bind or
// getsockname throws.
int freePort(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &socketAddress.sin_addr);
    socklen_t length = sizeof socketAddress;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&socketAddress), &length) != 0)
        throw std::runtime_error(std::string("no free port on ") + address);
    ::close(fd);
    return ntohs(socketAddress.sin_port);
}

// Only as root does the path change owner, matching run(), which then executes commands as
// postgres. An ordinary user keeps ownership and runs the servers itself. A missing postgres
// account or a failed chown throws.
void giveToServerUser(const std::string& path) {
    if (geteuid() != 0)
        return;
    const passwd* user = getpwnam("postgres");
    if (!user || ::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + path + " to the postgres user");
}

// Asks until the answer is "t", for at most a minute.
void waitFor(const ServerAddress& server, const std::string& query, const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        try {
            // Any exception, such as a refused connection while a server is still starting, counts
            // as "not yet". Only the answer "t" or the deadline below ends the loop; poll with no
            // descriptors just sleeps 100 ms.
            if (connectTo(server, "postgres")->exec(query).value(0, 0) == "t")
                return;
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("gave up waiting until " + what);
        ::poll(nullptr, 0, 100);
    }
}

} // namespace

bool ReplicatedCluster::available() {
    return !serverBin().empty();
}

ReplicatedCluster::ReplicatedCluster(Mode mode) : m_bin(serverBin()) {
    // mkdtemp replaces the XXXXXX in place, so the array then holds the created folder's name.
    char pattern[] = "/tmp/ferrow-replica-pg.XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    try {
        // mkdtemp creates the folder as 0700; 0755 lets users other than its owner read and
        // traverse it.
        std::filesystem::permissions(m_dir, std::filesystem::perms(0755));
        giveToServerUser(m_dir);
        // -A trust means no passwords anywhere, which is why every ServerAddress below has an
        // empty one.
        run(m_bin + "/initdb -D " + m_dir + "/primary -U postgres -E UTF8 --locale=C.UTF-8 -A trust >" +
            m_dir + "/initdb.log 2>&1");
        // The standby's connections come from 127.0.0.2 as well; the base backup copies this file.
        run("printf \"host all all 127.0.0.0/8 trust\\nhost replication all 127.0.0.0/8 trust\\n\" >> " +
            m_dir + "/primary/pg_hba.conf");
        m_primaryPort = freePort("127.0.0.1");
        startServer("primary", "127.0.0.1", m_primaryPort, "");
        // -R writes the standby settings into the copy so it starts as a standby of this primary.
        // -X stream brings the WAL along, and -c fast asks for an immediate checkpoint instead of
        // waiting for one.
        run(m_bin + "/pg_basebackup -h 127.0.0.1 -p " + std::to_string(m_primaryPort) + " -U postgres -D " +
            m_dir + "/standby -R -X stream -c fast >" + m_dir + "/basebackup.log 2>&1");
        m_standbyPort = freePort("127.0.0.2");
        // The extra text lands inside the -o quotes that startServer builds.
        startServer("standby", "127.0.0.2", m_standbyPort, " -c cluster_name=standby");
        // Set in postgresql.auto.conf, not on the command line, which would outrank the change
        // that holds commits later on. The standby's application name is its cluster name.
        if (mode == Mode::Synchronous) {
            auto sql = connectTo(primary(), "postgres");
            sql->exec("ALTER SYSTEM SET synchronous_standby_names = 'standby'");
            sql->exec("SELECT pg_reload_conf()");
        }
        // Asynchronous mode needs only a streaming standby. Synchronous mode also waits for
        // sync_state 'sync', so the reloaded setting is in force before the constructor returns.
        waitFor(primary(),
                std::string("SELECT count(*) = 1 FROM pg_stat_replication WHERE state = 'streaming'") +
                    (mode == Mode::Synchronous ? " AND sync_state = 'sync'" : ""),
                "the standby streams");
    } catch (...) {
        // A throwing constructor never runs the destructor, so this cleanup repeats its work
        // before rethrowing. Both stop commands end in "|| true", so a server that never started
        // does not raise a second error.
        crashPrimary();
        run(m_bin + "/pg_ctl -D " + m_dir + "/standby -m immediate -w stop >/dev/null 2>&1 || true");
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        throw;
    }
}

// Errors are swallowed here because a destructor must not throw. The folder is removed even when a
// stop fails.
ReplicatedCluster::~ReplicatedCluster() {
    try {
        crashPrimary();
        run(m_bin + "/pg_ctl -D " + m_dir + "/standby -m immediate -w stop >/dev/null 2>&1 || true");
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void ReplicatedCluster::run(const std::string& command) const {
    // As root the command is wrapped in single quotes for sh -c, so a command must not itself
    // contain a single quote. Any non-zero status throws with the unwrapped command text.
    const std::string asOwner = geteuid() == 0 ? "runuser -u postgres -- sh -c '" + command + "'" : command;
    if (std::system(asOwner.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

void ReplicatedCluster::startServer(const std::string& data, const std::string& address, int port,
                                    const std::string& extra) const {
    run(m_bin + "/pg_ctl -D " + m_dir + "/" + data + " -l " + m_dir + "/" + data +
        ".log -w -t 60 -o \"-c listen_addresses=" + address + " -p " + std::to_string(port) + " -k " + m_dir +
        extra + "\" start >/dev/null");
}

ServerAddress ReplicatedCluster::primary() const {
    return ServerAddress{"127.0.0.1", std::to_string(m_primaryPort), "postgres", ""};
}

ServerAddress ReplicatedCluster::standby() const {
    return ServerAddress{"127.0.0.2", std::to_string(m_standbyPort), "postgres", ""};
}

ServerAddress ReplicatedCluster::both() const {
    return ServerAddress{"127.0.0.1,127.0.0.2",
                         std::to_string(m_primaryPort) + "," + std::to_string(m_standbyPort), "postgres", ""};
}

void ReplicatedCluster::holdCommitsAfterTheStandbyHasThem() {
    auto sql = connectTo(primary(), "postgres");
    // FIRST 2 needs two synchronous standbys, and "absent" never connects, so every commit waits.
    // Because it is set through ALTER SYSTEM and a reload, it replaces the constructor's value.
    sql->exec("ALTER SYSTEM SET synchronous_standby_names = 'FIRST 2 (standby, absent)'");
    sql->exec("SELECT pg_reload_conf()");
}

void ReplicatedCluster::crashPrimary() {
    // Immediate mode skips the shutdown checkpoint. "|| true" makes stopping an already stopped
    // primary harmless, which the destructor and the constructor's cleanup rely on.
    run(m_bin + "/pg_ctl -D " + m_dir + "/primary -m immediate -w stop >/dev/null 2>&1 || true");
}

void ReplicatedCluster::promoteStandby() {
    run(m_bin + "/pg_ctl -D " + m_dir + "/standby -w -t 60 promote >/dev/null");
    // Waits over TCP until the standby itself reports it has left recovery.
    waitFor(standby(), "SELECT NOT pg_is_in_recovery()", "the standby is promoted");
}

} // namespace ferrow::test

#endif
