#pragma once

#include "TestDatabase.h"

#include <string>

namespace ferrow::test {

// A PostgreSQL cluster of one test's own, so that the test may stop and restart it without
// disturbing the others. As root it runs as the postgres user, since initdb refuses root.
class ThrowawayCluster {
public:
    // With a password, TCP logins need it (scram-sha-256); without, every login is trusted.
    explicit ThrowawayCluster(const std::string& password = {});
    ~ThrowawayCluster();
    ThrowawayCluster(const ThrowawayCluster&) = delete;
    ThrowawayCluster& operator=(const ThrowawayCluster&) = delete;

    static bool available(); // the server's programs are installed

    void start();
    void stop();     // immediate: the server just goes away, as in a crash
    void shutDown(); // fast: sessions are ended and a checkpoint is written before it goes
    void restart();  // fast shutdown, then up again on the same port

    ServerAddress address() const;

private:
    void run(const std::string& command) const;

    std::string m_bin;
    std::string m_dir;
    std::string m_password;
    int m_port = 0;
};

} // namespace ferrow::test
