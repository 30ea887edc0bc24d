/*
 * Builds a private PostgreSQL cluster for one test in a fresh temporary directory, starts it on a
 * loopback port and deletes it all when the object is destroyed. The constructor runs initdb, with
 * trust logins or with scram-sha-256 and a password file, then picks a free port and starts the
 * server, trying up to five ports. Every server command goes through run, which hands a shell line
 * to std::system and, under root, wraps it in runuser as postgres. The start, stop, shutDown and
 * restart methods each issue one pg_ctl command against the same data directory and port. On
 * Windows available is false and the constructor throws.
 */
#include "ThrowawayCluster.h"

#ifdef _WIN32
#include <stdexcept>

namespace ferrow::test {

// The cluster is made with initdb and pg_ctl run as the postgres user: a POSIX arrangement. On
// Windows the cases that need one skip themselves.
bool ThrowawayCluster::available() {
    return false;
}
ThrowawayCluster::ThrowawayCluster(const std::string&) {
    // Since the constructor throws, no object ever exists here, so the empty members below are
    // never reached.
    throw std::runtime_error("no throwaway PostgreSQL cluster on Windows");
}
ThrowawayCluster::~ThrowawayCluster() = default;
void ThrowawayCluster::start() {}
void ThrowawayCluster::stop() {}
void ThrowawayCluster::shutDown() {}
void ThrowawayCluster::restart() {}
ServerAddress ThrowawayCluster::address() const {
    return {};
}
void ThrowawayCluster::run(const std::string&) const {}

} // namespace ferrow::test

#else

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace ferrow::test {

namespace {

// Returns the bin folder of the first listed version that has initdb, checked in the order
// written; an empty string means none, which available() reports as false.
std::string serverBin() {
    for (const char* version : {"15", "16", "17", "14", "13"}) {
        const std::string bin = std::string("/usr/lib/postgresql/") + version + "/bin";
        if (std::filesystem::exists(bin + "/initdb"))
            return bin;
    }
    return {};
}

// Binding to port zero on loopback makes the kernel pick an unused port, which getsockname reads
// back; the socket is then closed so the server can bind that port itself.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// As root the server runs as postgres, which must own its directory.
void giveToServerUser(const std::string& path) {
    // Without root the server runs as the current user, who already owns everything it creates.
    if (geteuid() != 0)
        return;
    const passwd* user = getpwnam("postgres");
    if (!user || ::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + path + " to the postgres user");
}

} // namespace

bool ThrowawayCluster::available() {
    return !serverBin().empty();
}

// m_bin is empty when available() is false; initdb then cannot run, run throws, and construction
// fails.
ThrowawayCluster::ThrowawayCluster(const std::string& password) : m_bin(serverBin()), m_password(password) {
    // mkdtemp replaces the X's in place, so pattern then holds the path it created.
    char pattern[] = "/tmp/ferrow-store-pg.XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    try {
        // mkdtemp makes the directory owner-only; widening it lets other users enter it, for
        // example to reach the socket that start() places there with -k.
        std::filesystem::permissions(m_dir, std::filesystem::perms(0755));
        giveToServerUser(m_dir);
        std::string auth = "-A trust";
        // With a password, socket logins stay trusted and TCP logins must give the superuser's
        // password, which initdb reads from this file as the postgres user.
        if (!password.empty()) {
            std::ofstream(m_dir + "/pw") << password << '\n';
            giveToServerUser(m_dir + "/pw");
            auth = "--auth-local=trust --auth-host=scram-sha-256 --pwfile=" + m_dir + "/pw";
        }
        run(m_bin + "/initdb -D " + m_dir + "/data -U postgres -E UTF8 --locale=C.UTF-8 " + auth + " >" +
            m_dir + "/initdb.log 2>&1");
        // Another program may take the free port before the server binds it: try a few.
        for (int attempt = 1;; ++attempt) {
            // A fresh port on each attempt; the fifth failure is rethrown.
            m_port = freePort();
            try {
                start();
                break;
            } catch (const std::runtime_error&) {
                if (attempt == 5)
                    throw;
            }
        }
    } catch (...) {
        // A throwing constructor never reaches the destructor, so the directory must be removed
        // here.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        throw;
    }
}

ThrowawayCluster::~ThrowawayCluster() {
    try {
        // The catch keeps any exception from leaving the destructor.
        stop();
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void ThrowawayCluster::run(const std::string& command) const {
    // Under root the command runs as postgres inside sh -c.
    const std::string asOwner = geteuid() == 0 ? "runuser -u postgres -- sh -c '" + command + "'" : command;
    if (std::system(asOwner.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

void ThrowawayCluster::start() {
    // -w -t 30 waits up to 30 s for the server to accept connections and fails otherwise, so run
    // throws and the constructor can try another port.
    run(m_bin + "/pg_ctl -D " + m_dir + "/data -l " + m_dir +
        "/server.log -w -t 30 -o \"-c listen_addresses=127.0.0.1 -p " + std::to_string(m_port) + " -k " +
        m_dir + " -c fsync=off\" start >/dev/null");
}

void ThrowawayCluster::stop() {
    // The trailing "|| true" makes this succeed even with the server already down, so stop after
    // shutDown, or twice, does not throw.
    run(m_bin + "/pg_ctl -D " + m_dir + "/data -m immediate -w stop >/dev/null 2>&1 || true");
}

void ThrowawayCluster::shutDown() {
    // Unlike stop, a failed shutdown makes run throw.
    run(m_bin + "/pg_ctl -D " + m_dir + "/data -m fast -w -t 30 stop >/dev/null");
}

void ThrowawayCluster::restart() {
    run(m_bin + "/pg_ctl -D " + m_dir + "/data -l " + m_dir +
        "/server.log -m fast -w -t 30 restart >/dev/null");
}

ServerAddress ThrowawayCluster::address() const {
    // The user is always postgres, the superuser initdb created; the password is the one given to
    // the constructor, empty under trust.
    return ServerAddress{"127.0.0.1", std::to_string(m_port), "postgres", m_password};
}

} // namespace ferrow::test

#endif
