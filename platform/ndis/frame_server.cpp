// frame_server.cpp: the socket, its connections, and the captures: each an
// observer of one adapter's edge that queues copies of the frames, bounded,
// for its connection to write out, so that a slow reader never holds up the
// data path (frames past the bound are dropped and counted).
#include "platform/ndis/frame_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/machine/text.h"
#include "platform/ndis/frame_protocol.h"
#include "platform/ndis/frame_socket.h"

namespace ndis {
namespace {

// What a capture may hold before it drops: a reader that fell this far
// behind loses frames, not the line its time.
constexpr size_t capture_frames = 8192;
constexpr size_t capture_bytes = 32u << 20;

class capture final : public frame_observer {
public:
    capture(const adapter* a, bool wire_side) : watched(a), side(wire_side)
    {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~capture()
    {
        if (wake >= 0)
            ::close(wake);
    }
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    bool ready() const { return wake >= 0; }
    int wake_fd() const { return wake; }

    void seen(const adapter& a, bool wire_side, const net_buffer* b) override
    {
        if (&a != watched || wire_side != side)
            return;
        {
            std::lock_guard<std::mutex> g(lock);
            if (queue.size() >= capture_frames || held + b->data_length > capture_bytes) {
                ++dropped;
                return;
            }
            queue.push_back(buffer_bytes(b));
            held += queue.back().size();
        }
        const uint64_t one = 1;
        if (::write(wake, &one, sizeof one) != sizeof one) {
            // The counter is saturated: the reader is awake already.
        }
    }

    std::deque<frame> take()
    {
        uint64_t ignored;
        if (::read(wake, &ignored, sizeof ignored) != sizeof ignored) {
            // Nothing signalled since the last take.
        }
        std::lock_guard<std::mutex> g(lock);
        held = 0;
        return std::exchange(queue, {});
    }

    uint64_t dropped_frames() const
    {
        std::lock_guard<std::mutex> g(lock);
        return dropped;
    }

private:
    const adapter* watched;
    bool side;
    int wake = -1;
    mutable std::mutex lock;
    std::deque<frame> queue;
    size_t held = 0;
    uint64_t dropped = 0;
};

}  // namespace

struct frame_server::impl {
    std::filesystem::path path;
    std::vector<adapter*> adapters;
    int listen_fd = -1;
    int stop[2] = {-1, -1};
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::thread> connections;
    std::vector<std::thread::id> finished;   // connections whose thread has ended its work
    std::vector<int> open_fds;

    // Writes what the capture queued until the tool closes its end (or the
    // server shuts the connection down).
    static void stream(int fd, capture& c)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {c.wake_fd(), POLLIN, 0}};
        for (;;) {
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents & POLLIN)
                for (const frame& f : c.take())
                    if (!(write_u32(fd, uint32_t(f.size())) && write_exact(fd, f.data(), f.size())))
                        return;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                char ignored[64];
                if (::read(fd, ignored, sizeof ignored) <= 0)
                    return;
            }
        }
    }

    adapter* find(const std::string& name)
    {
        for (adapter* a : adapters) {
            std::string key;
            machine::to_utf8(a->description().key_name, key);
            if (key == name)
                return a;
        }
        return nullptr;
    }

    void serve(int fd)
    {
        uint8_t length_bytes[4];
        frame_request r;
        bool ok = read_exact(fd, length_bytes, 4);
        uint32_t length = uint32_t(length_bytes[0]) | uint32_t(length_bytes[1]) << 8 |
                          uint32_t(length_bytes[2]) << 16 | uint32_t(length_bytes[3]) << 24;
        std::vector<uint8_t> body;
        if (ok && length <= max_request) {
            body.resize(length);
            ok = read_exact(fd, body.data(), length) && parse_frame_request(body.data(), body.size(), r);
        } else {
            ok = false;
        }
        adapter* a = ok ? find(r.adapter) : nullptr;
        if (!ok || !a) {
            write_u32(fd, uint32_t(ok ? frame_answer::no_adapter : frame_answer::bad_request));
            return;
        }
        const bool wire = r.side == frame_side::wire;
        if (r.op == frame_op::inject) {
            bool all = true;
            for (const std::vector<uint8_t>& f : r.frames)
                all = (wire ? a->wire_receive({{f}}) : a->protocol_send({{f}})) && all;
            write_u32(fd, uint32_t(all ? frame_answer::accepted : frame_answer::refused));
            return;
        }
        capture c(a, wire);
        if (!c.ready()) {
            write_u32(fd, uint32_t(frame_answer::refused));
            return;
        }
        a->add_observer(&c);
        if (write_u32(fd, uint32_t(frame_answer::accepted)))
            stream(fd, c);
        a->remove_observer(&c);
        if (uint64_t n = c.dropped_frames()) {
            std::printf("nthost: capture on adapter %s (%s side) dropped %llu frames: its reader fell behind\n",
                        r.adapter.c_str(), wire ? "wire" : "protocol", (unsigned long long)n);
            std::fflush(stdout);
        }
    }

    // Joins the threads of connections that have ended, so that a host
    // serving the tool for long keeps no more threads than connections.
    void reap()
    {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto it = connections.begin(); it != connections.end();) {
                if (std::find(finished.begin(), finished.end(), it->get_id()) != finished.end()) {
                    std::erase(finished, it->get_id());
                    done.push_back(std::move(*it));
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (std::thread& t : done)
            t.join();
    }

    void accept_loop()
    {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        for (;;) {
            if (::poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents)
                return;
            if (!(p[0].revents & POLLIN))
                continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            reap();
            std::lock_guard<std::mutex> g(lock);
            open_fds.push_back(fd);
            connections.emplace_back([this, fd] {
                serve(fd);
                std::lock_guard<std::mutex> g2(lock);
                std::erase(open_fds, fd);
                ::close(fd);
                finished.push_back(std::this_thread::get_id());
            });
        }
    }
};

frame_server::frame_server(const std::filesystem::path& root, const std::vector<adapter*>& adapters)
    : d(std::make_unique<impl>())
{
    d->adapters = adapters;
    d->path = frame_socket_path(root.string());
    std::error_code ec;
    std::filesystem::create_directories(d->path.parent_path(), ec);
    std::filesystem::remove(d->path, ec);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = d->path.string();
    if (p.size() >= sizeof a.sun_path || ::pipe2(d->stop, O_CLOEXEC) != 0)
        return;
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    d->listen_fd = fd;
    d->acceptor = std::thread([this] { d->accept_loop(); });
}

frame_server::~frame_server()
{
    if (d->acceptor.joinable()) {
        char one = 1;
        if (::write(d->stop[1], &one, 1) != 1) {
        }
        d->acceptor.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(d->lock);
        for (int fd : d->open_fds)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(d->connections);
    }
    for (std::thread& t : threads)
        t.join();
    for (int fd : {d->listen_fd, d->stop[0], d->stop[1]})
        if (fd >= 0)
            ::close(fd);
    std::error_code ec;
    std::filesystem::remove(d->path, ec);
}

bool frame_server::listening() const { return d->listen_fd >= 0; }

}  // namespace ndis
