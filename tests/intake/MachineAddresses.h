#pragma once
// This machine's IPv4 addresses that are not loopback, read from the system apart from the
// program's own lookup (the IP helper's address table on Windows, getifaddrs elsewhere), so that
// tests have an expectation the code under test did not make.

#ifdef _WIN32
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

#include <set>
#include <string>
#include <vector>

namespace ferrow::test {

inline std::string dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

inline bool loopback(in_addr address) {
    return (ntohl(address.s_addr) >> 24) == 127;
}

inline std::set<std::string> machineAddresses() {
    std::set<std::string> out;
#ifdef _WIN32
    ULONG size = 0;
    GetIpAddrTable(nullptr, &size, FALSE);
    std::vector<unsigned char> buffer(size);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
    if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR)
        return out;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        in_addr a{};
        a.s_addr = table->table[i].dwAddr;
        if (!loopback(a) && a.s_addr != 0)
            out.insert(dotted(a));
    }
#else
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
            const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
            if (!loopback(a))
                out.insert(dotted(a));
        }
    freeifaddrs(list);
#endif
    return out;
}

} // namespace ferrow::test
