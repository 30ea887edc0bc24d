#pragma once

#include "TestDatabase.h"

#include <string>

namespace ferrow::test {

// A primary on 127.0.0.1 and a streaming standby on 127.0.0.2, both of the test's own (a base
// backup of the primary with -R), so that a test may crash the primary and promote the standby.
// In synchronous mode the primary's commits wait for the standby to have flushed them. As root
// the servers run as the postgres user, since initdb refuses root. Logins are trusted.
class ReplicatedCluster {
public:
    enum class Mode { Synchronous, Asynchronous };

    explicit ReplicatedCluster(Mode mode);
    ~ReplicatedCluster();
    ReplicatedCluster(const ReplicatedCluster&) = delete;
    ReplicatedCluster& operator=(const ReplicatedCluster&) = delete;

    static bool available(); // the server's programs, pg_basebackup among them, are installed

    ServerAddress primary() const;
    ServerAddress standby() const;
    // Both, as a client that follows a failover names them: "127.0.0.1,127.0.0.2" and two ports.
    ServerAddress both() const;

    // Commits on the primary wait for a second synchronous standby that never comes, while the
    // real one goes on receiving and flushing their WAL: a COMMIT held after the standby has it.
    void holdCommitsAfterTheStandbyHasThem();
    void crashPrimary();   // immediate stop, as in a crash
    void promoteStandby(); // returns once the standby takes writes

private:
    void run(const std::string& command) const;
    void startServer(const std::string& data, const std::string& address, int port,
                     const std::string& extra) const;

    std::string m_bin;
    std::string m_dir;
    int m_primaryPort = 0;
    int m_standbyPort = 0;
};

} // namespace ferrow::test
