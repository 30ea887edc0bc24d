// Values reach SQL only as parameters: texts that would break or extend a statement built by
// splicing are stored exactly as sent, and the tables stay as they were.
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "FaultSupport.h"
#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ferrow::test {
namespace {

TEST(ReliabilitySqlParameters, HostileTextsAreStoredVerbatimAndTheTablesStayIntact) {
    const auto server = ServerAddress::fromEnvironment();
    if (!server)
        GTEST_SKIP() << "PGHOST is not set";
    TestDatabase database(*server);
    TDataModuleBase store;
    store.ConnectDataBase(database.name(), server->host, server->port, server->user, server->password);
    Received received;
    TdmTCPServer listener(received.logSink(), [&store](RecordValues values) { store.submitRecord(std::move(values)); });
    listener.AddIPAndPort("127.0.0.1", "0");
    const std::uint16_t port = listener.listeningPorts()[1];

    const std::string guid = "g'); DROP TABLE value; --";
    const RecordValues first{"Robert'); DROP TABLE users; --",
                             "O'Brien \"quoted\" ; DELETE FROM users",
                             "back\\slash $1 $$ E'\\x41'",
                             "05.03.1990",
                             "'; TRUNCATE value; SELECT '",
                             "+7 (900) 123-45-67; --",
                             "a@b.c' OR '1'='1",
                             guid,
                             "'); DROP TABLE users; --"};
    const std::vector<std::string> sendData{"x'; UPDATE users SET firstname='pwned'; --", "\"; COMMIT; DROP SCHEMA public CASCADE; --",
                                            "); \\ ' \" ` ; -- /* */ \u041f\u0440\u0438\u0432\u0435\u0442"};
    ASSERT_TRUE(sendRecord(port, first));
    for (const auto& text : sendData) {
        RecordValues record = first;
        record[8] = text;
        ASSERT_TRUE(sendRecord(port, record));
    }
    ASSERT_TRUE(waitUntil([&] { return received.lineCount() == 1 + sendData.size(); }));
    store.waitIdle();

    // Both tables are there with exactly the rows written, every text as it was sent.
    EXPECT_EQ(database.count("users"), 1);
    EXPECT_EQ(database.count("value"), static_cast<int>(1 + sendData.size()));
    const std::vector<std::string> users = database.column(
        "SELECT concat_ws(E'\\x1f', firstname, lastname, middlename, datebirth::text, cardgender, telephone, email, guid)"
        " FROM users");
    ASSERT_EQ(users.size(), 1u);
    std::string expected;
    for (std::size_t i = 0; i < 8; ++i)
        expected += (i ? "\x1f" : "") + (i == 3 ? std::string("1990-03-05") : first[i]);
    EXPECT_EQ(users[0], expected);
    // The connection is closed before its record is handed on, so a client's next record may
    // overtake it: the rows are compared in sorted order.
    std::vector<std::string> values{first[8]};
    values.insert(values.end(), sendData.begin(), sendData.end());
    std::sort(values.begin(), values.end());
    EXPECT_EQ(database.column("SELECT senddata FROM value ORDER BY senddata COLLATE \"C\""), values);
    EXPECT_EQ(database.column("SELECT DISTINCT guid FROM value"), std::vector<std::string>{guid});
}

} // namespace
} // namespace ferrow::test
