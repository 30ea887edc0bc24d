// Holds many connections that each send one byte a second and never finish a line: the slow
// clients that the soak runs beside its load. Ends on SIGTERM or SIGINT and reports how many of
// its connections the server still kept open.
// Usage: reliability_dribble --port P [--connections N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile std::sig_atomic_t quit = 0;

int connectTo(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    unsigned port = 0;
    std::size_t count = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port"))
            port = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--connections"))
            count = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (!port) {
        std::fprintf(stderr, "usage: reliability_dribble --port P [--connections N]\n");
        return 2;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::signal(SIGTERM, [](int) { quit = 1; });
    std::signal(SIGINT, [](int) { quit = 1; });
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<int> sockets;
    for (std::size_t i = 0; i < count && !quit; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) {
            std::fprintf(stderr, "dribble: connection %zu failed: %s\n", i, std::strerror(errno));
            return 1;
        }
        sockets.push_back(fd);
    }
    std::printf("dribbling on %zu connections\n", sockets.size());
    std::fflush(stdout);
    // A line that never ends: an object's opening, then one more letter of a value each second.
    static const char opening[] = "{\"FirstName\":\"";
    std::size_t second = 0, bytes = 0, lost = 0;
    while (!quit) {
        const char byte = second < sizeof opening - 1 ? opening[second] : 'a';
        for (int& fd : sockets) {
            if (fd < 0)
                continue;
            if (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                ++bytes;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ::close(fd);
                fd = -1;
                ++lost;
            }
        }
        ++second;
        ::poll(nullptr, 0, 1000);
    }
    std::size_t closedByServer = lost;
    for (int fd : sockets) {
        if (fd < 0)
            continue;
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0)
            ++closedByServer;
        ::close(fd);
    }
    std::printf("dribbled %zu bytes over %zu s on %zu connections; the server closed %zu of them\n", bytes, second,
                sockets.size(), closedByServer);
    return closedByServer == 0 ? 0 : 1;
}
