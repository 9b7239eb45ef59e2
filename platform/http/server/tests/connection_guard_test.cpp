// connection_guard_test.cpp: the limits a listener keeps on its connections:
// a connection that sends no headers is closed when its wait runs out, one
// in a request is not, and a connection beyond the bound makes room.
#include "platform/http/server/connection_guard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends of a local stream; the guard watches the first.
struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~socket_pair()
    {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // True once the guard shut the watched end down (the peer reads its end);
    // false when that did not happen within the deadline given.
    bool shut_within(int ms) const
    {
        pollfd p{fd[1], POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        char c;
        return ::read(fd[1], &c, 1) == 0;
    }
};

// The watchdog sleeps for ever while no connection is open: the one that
// opens wakes it, and it closes that one once its wait for headers is over.
TEST(connection_guard, a_connection_without_headers_is_closed_when_its_wait_runs_out)
{
    http_api::connection_guard guard({1, 1, 1000});
    socket_pair idle, busy;
    auto* waiting = guard.opened(idle.fd[0], "127.0.0.1");
    auto* in_request = guard.opened(busy.fd[0], "127.0.0.1");
    guard.request_started(in_request);
    EXPECT_TRUE(idle.shut_within(60'000));
    // The one in a request outlives the limit; its wait starts when it ends.
    EXPECT_FALSE(busy.shut_within(0));
    guard.request_ended(in_request);
    EXPECT_TRUE(busy.shut_within(60'000));
    guard.closed(waiting);
    guard.closed(in_request);
}

TEST(connection_guard, a_connection_beyond_the_bound_closes_the_longest_waiting)
{
    http_api::connection_guard guard({120, 120, 1});
    socket_pair first, second;
    auto* a = guard.opened(first.fd[0], "127.0.0.1");
    auto* b = guard.opened(second.fd[0], "127.0.0.1");
    EXPECT_TRUE(first.shut_within(60'000));
    EXPECT_FALSE(second.shut_within(0));
    guard.closed(a);
    guard.closed(b);
}

}  // namespace
