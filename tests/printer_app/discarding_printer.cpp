// An AppSocket printer for scripts: listens on a loopback port, prints the port, and takes and
// drops every connection's bytes until it is ended or its time limit passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    const std::time_t end = std::time(nullptr) + seconds;
    while (std::time(nullptr) < end) {
        pollfd waiting{listener, POLLIN, 0};
        if (poll(&waiting, 1, 500) <= 0)
            continue;
        const int connection = accept(listener, nullptr, nullptr);
        char buffer[65536];
        while (connection >= 0 && std::time(nullptr) < end && read(connection, buffer, sizeof buffer) > 0) {
        }
        if (connection >= 0)
            close(connection);
    }
    return 0;
}
