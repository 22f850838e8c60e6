/*
 * Checks that loopback_peer_uid gives the user who owns the client end of a loopback TCP
 * connection, and gives no user when that end is closed or the socket is not TCP. Connection forks
 * a client under a chosen uid, and two pipes keep the processes in step: a byte on one says the
 * client has connected, a byte on the other lets it exit. The tests ask about the accepted
 * descriptor while the Connection is in scope, since its destructor ends the child and closes the
 * sockets. Starting a client as another user takes root, so the tests that do it skip without
 * root.
 */
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "printer_app/service/peer_identity.h"

// The owner of a loopback connection's other end, as the kernel lists it: a real listener here,
// a real client in a child that is another user.

namespace {

using printer_app::loopback_peer_uid;

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

// A listener on the loopback address of a family, and a child that connects to it as uid, tells
// the parent, and then closes the connection at once or holds it until the parent says.
class Connection {
public:
    // A failed step returns early and leaves accepted_ at -1, which the tests assert against
    // before they use the descriptor.
    Connection(int family, uid_t uid, bool close_at_once) : family_(family)
    {
        listener_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = bind_loopback(address);
        // The address is bound with port 0, so the kernel picks a free port; getsockname writes it
        // back into address, which the child inherits and connects to.
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        if (pipe(connected_) != 0 || pipe(release_) != 0)
            return;
        child_ = fork();
        if (child_ == 0) {
            // The groups go first and the uid last: once setuid has given up root, setgroups and
            // setgid would be refused.
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(NOGROUP) != 0 || setuid(uid) != 0))
                _exit(126);
            const int client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The kernel completes the connection from the listen queue, so this succeeds before
            // the parent has called accept4.
            if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
                _exit(125);
            if (close_at_once)
                close(client);
            const char ready = 1;
            if (write(connected_[1], &ready, 1) != 1)
                _exit(124);
            char done = 0;
            pollfd released{release_[0], POLLIN, 0};
            poll(&released, 1, 30000);
            if (read(release_[0], &done, 1) < 0)
                _exit(123);
            _exit(0);
        }
        // The byte comes only after connect has succeeded, so accept4 finds a connection waiting
        // and does not block; a child that failed sends none.
        char ready = 0;
        pollfd readable{connected_[0], POLLIN, 0};
        if (poll(&readable, 1, 30000) == 1 && read(connected_[0], &ready, 1) == 1)
            accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Connection()
    {
        // The byte must go before waitpid, since a child still holding its connection waits for
        // it.
        if (child_ > 0) {
            const char done = 1;
            if (write(release_[1], &done, 1) != 1)
                kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        for (const int descriptor : {accepted_, listener_, connected_[0], connected_[1], release_[0], release_[1]}) {
            if (descriptor >= 0)
                close(descriptor);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int accepted() const { return accepted_; }

private:
    // Returns the length for the family's own address type, and leaves the port at the zero the
    // caller set.
    socklen_t bind_loopback(sockaddr_storage& address) const
    {
        if (family_ == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            return sizeof in6;
        }
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof in;
    }

    int family_;
    int listener_ = -1;
    int accepted_ = -1;
    int connected_[2] = {-1, -1};
    int release_[2] = {-1, -1};
    pid_t child_ = -1;
};

// Binding is the real test: a kernel may create IPv6 sockets and still have no ::1 address.
bool has_ipv6_loopback()
{
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0)
        close(probe);
    return bound;
}

TEST(PeerIdentity, TheOtherEndOfALoopbackConnectionIsItsOwnersOnEitherFamily)
{
    if (getuid() != 0)
        GTEST_SKIP() << "a client of another user needs root to start it";
    for (const int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !has_ipv6_loopback()) {
            std::printf("no IPv6 loopback address here: IPv6 not tried\n");
            continue;
        }
        for (const uid_t user : {NOBODY, uid_t{0}}) {
            const Connection connection(family, user, false);
            ASSERT_GE(connection.accepted(), 0);
            EXPECT_EQ(loopback_peer_uid(connection.accepted()), std::optional<uid_t>(user))
                << (family == AF_INET6 ? "IPv6" : "IPv4") << ", user " << user;
        }
    }
}

TEST(PeerIdentity, AClosedClientIsNobodyKnownNotRoot)
{
    if (getuid() != 0)
        GTEST_SKIP() << "a client of another user needs root to start it";
    // Once the client has closed its end, the kernel lists it, waiting out its time, as root's.
    const Connection connection(AF_INET, NOBODY, true);
    ASSERT_GE(connection.accepted(), 0);
    // POLLRDHUP reports that the client's close has reached this end, so the lookup does not run
    // against a connection still open.
    pollfd hung_up{connection.accepted(), POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(poll(&hung_up, 1, 10000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(loopback_peer_uid(connection.accepted()), std::nullopt);
}

TEST(PeerIdentity, ASocketThatIsNotTcpHasNoOwnerListed)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(loopback_peer_uid(pair[0]), std::nullopt);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
