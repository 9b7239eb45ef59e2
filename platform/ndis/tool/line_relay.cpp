// line_relay.cpp: linerelay, the delay of a line that has no netem: bridges
// a TAP device (a stack behind it) and an interface (one end of a veth pair,
// through a packet socket), holding each frame for a fixed time each way.
// With no delay it is the bare TAP-to-veth forwarding that the driver's
// cost is measured against.
//
//   linerelay --tap NAME --wire NAME [--delay-ms N] [--seconds S]
//
// Runs until SIGTERM/SIGINT or S seconds (default: until a signal). What it
// holds is bounded: frames past max_held a way are dropped and counted; the
// counts are printed at the end.
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/ndis/linux_interfaces.h"

namespace {

constexpr size_t max_held = 20000;   // frames per way: above 500 ms of 100 Mbit/s
constexpr size_t room = 2048;        // bytes of the largest frame
constexpr unsigned batch = 64;

volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct held_frame {
    int64_t due;
    std::vector<uint8_t> bytes;
};

struct way {
    std::deque<held_frame> queue;
    uint64_t passed = 0, dropped = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string tap_name, wire_name;
    int64_t delay_ns = 0, seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--tap")
            tap_name = argv[i + 1];
        else if (o == "--wire")
            wire_name = argv[i + 1];
        else if (o == "--delay-ms")
            delay_ns = std::strtoll(argv[i + 1], nullptr, 10) * 1'000'000;
        else if (o == "--seconds")
            seconds = std::strtoll(argv[i + 1], nullptr, 10);
        else
            tap_name.clear();
    }
    if (tap_name.empty() || wire_name.empty() || tap_name.size() >= IFNAMSIZ || wire_name.size() >= IFNAMSIZ ||
        delay_ns < 0 || delay_ns > 10'000'000'000 || seconds < 0 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: linerelay --tap NAME --wire NAME [--delay-ms N] [--seconds S]\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    std::string why;
    int tap = ndis::open_tap_device(tap_name, why);
    int wire = tap < 0 ? -1 : ndis::open_wire_socket(wire_name, why);
    if (wire < 0) {
        std::fprintf(stderr, "linerelay: %s\n", why.c_str());
        return 1;
    }
    // Whoever started it waits for this line: from here frames pass.
    std::printf("linerelay: relaying %s and %s\n", tap_name.c_str(), wire_name.c_str());
    std::fflush(stdout);

    way to_wire, to_tap;   // from the TAP's stack out, and from the wire in
    const int64_t end = seconds ? now_ns() + seconds * 1'000'000'000 : INT64_MAX;
    std::vector<uint8_t> buf(room);
    std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(room)), tap_bufs = bufs;
    auto put = [&](way& w, int fd, bool to_socket) {
        const int64_t t = now_ns();
        while (!w.queue.empty() && w.queue.front().due <= t) {
            const std::vector<uint8_t>& f = w.queue.front().bytes;
            ssize_t n = to_socket ? ::send(fd, f.data(), f.size(), MSG_DONTWAIT) : ::write(fd, f.data(), f.size());
            n == ssize_t(f.size()) ? ++w.passed : ++w.dropped;
            w.queue.pop_front();
        }
    };
    auto hold = [&](way& w, const uint8_t* p, size_t n) {
        if (delay_ns == 0) {
            // No delay: straight across, as bare forwarding does.
            bool to_socket = &w == &to_wire;
            ssize_t put = to_socket ? ::send(wire, p, n, MSG_DONTWAIT) : ::write(tap, p, n);
            put == ssize_t(n) ? ++w.passed : ++w.dropped;
            return;
        }
        if (w.queue.size() >= max_held) {
            ++w.dropped;
            return;
        }
        w.queue.push_back({now_ns() + delay_ns, std::vector<uint8_t>(p, p + n)});
    };
    while (!stopping && now_ns() < end) {
        int64_t wait_ns = end == INT64_MAX ? 1'000'000'000 : end - now_ns();
        for (way* w : {&to_wire, &to_tap})
            if (!w->queue.empty())
                wait_ns = std::min(wait_ns, std::max<int64_t>(0, w->queue.front().due - now_ns()));
        pollfd p[2] = {{tap, POLLIN, 0}, {wire, POLLIN, 0}};
        // Whole milliseconds round up, so that a frame is never sent early.
        if (::poll(p, 2, int((wait_ns + 999'999) / 1'000'000)) < 0 && errno != EINTR)
            break;
        if ((p[0].revents & POLLIN) && delay_ns == 0) {
            // Bare forwarding as the tap adapter does it: a batch read from
            // the TAP leaves in one call.
            mmsghdr m[batch] = {};
            iovec v[batch];
            unsigned n = 0;
            for (; n < batch; ++n) {
                ssize_t size = ::read(tap, tap_bufs[n].data(), room);
                if (size <= 0)
                    break;
                v[n] = {tap_bufs[n].data(), size_t(size)};
                m[n].msg_hdr.msg_iov = &v[n];
                m[n].msg_hdr.msg_iovlen = 1;
            }
            for (unsigned sent = 0; sent < n;) {
                int r = ::sendmmsg(wire, m + sent, n - sent, MSG_DONTWAIT);
                if (r <= 0) {
                    to_wire.dropped += n - sent;
                    break;
                }
                sent += unsigned(r);
                to_wire.passed += unsigned(r);
            }
        } else if (p[0].revents & POLLIN) {
            for (unsigned i = 0; i < batch; ++i) {
                ssize_t n = ::read(tap, buf.data(), buf.size());
                if (n <= 0)
                    break;
                hold(to_wire, buf.data(), size_t(n));
            }
        }
        if (p[1].revents & POLLIN) {
            mmsghdr m[batch] = {};
            iovec v[batch];
            for (unsigned i = 0; i < batch; ++i) {
                v[i] = {bufs[i].data(), room};
                m[i].msg_hdr.msg_iov = &v[i];
                m[i].msg_hdr.msg_iovlen = 1;
            }
            int got = ::recvmmsg(wire, m, batch, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < got; ++i)
                if (!(m[i].msg_hdr.msg_flags & MSG_TRUNC))
                    hold(to_tap, bufs[i].data(), m[i].msg_len);
        }
        put(to_wire, wire, true);
        put(to_tap, tap, false);
    }
    std::printf("linerelay: %llu frames out, %llu in, %llu dropped\n", (unsigned long long)to_wire.passed,
                (unsigned long long)to_tap.passed, (unsigned long long)(to_wire.dropped + to_tap.dropped));
    return 0;
}
