// The status line's address: the first IPv4 address of this machine that is not loopback, as the
// platform layer finds it (GetAdaptersAddresses on Windows), checked against a second system
// interface (the IP helper's address table on Windows, getifaddrs elsewhere).
#include "MachineAddresses.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using ferrow::test::machineAddresses;

TEST(LocalAddress, IsOneOfTheMachinesOwnAddresses) {
    const std::set<std::string> own = machineAddresses();
    const std::string address = ferrow::Platform::localIPv4();
    if (own.empty())
        EXPECT_EQ(address, "") << "a machine with only loopback has no address to show";
    else
        EXPECT_EQ(own.count(address), 1u) << "'" << address << "' is not among this machine's addresses";
}

} // namespace
