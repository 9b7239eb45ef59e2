// frame_server.cpp: the socket, its connections, and the captures: each an
// observer of one adapter's edge that copies the frames, bounded, into a
// buffer of its own in the form they go out on the socket, for its
// connection's thread to write out in one send per batch, so that a slow
// reader never holds up the data path (frames past the bound are dropped
// and counted).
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
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "platform/machine/text.h"
#include "platform/ndis/frame_protocol.h"
#include "platform/ndis/frame_socket.h"
#include "platform/ndis/nbl.h"

namespace ndis {
namespace {

// What a capture may hold before it drops: a reader that fell this far
// behind loses frames, not the line its time. The bytes count the frames
// as they go out, each with its length word.
constexpr size_t capture_frames = 8192;
constexpr size_t capture_bytes = 32u << 20;

// Appends a buffer's frame to out as it goes on the socket: its length
// (little-endian), then its bytes, following its MDLs.
void append_frame(const net_buffer* b, std::vector<uint8_t>& out)
{
    const size_t start = out.size();
    out.resize(start + 4);
    size_t length = 0;
    uint32_t offset = b->current_mdl_offset;
    for (mdl* m = b->current_mdl; m && length < b->data_length; m = m->next, offset = 0) {
        const uint8_t* p = static_cast<const uint8_t*>(mdl_system_address(m));
        if (!p || offset > m->byte_count)
            break;
        const size_t n = std::min<size_t>(m->byte_count - offset, b->data_length - length);
        out.insert(out.end(), p + offset, p + offset + n);
        length += n;
    }
    const uint8_t word[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    std::memcpy(out.data() + start, word, 4);
}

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

    // On the data path: one copy into the pending batch under the lock, and
    // a wake-up only for the first frame of a batch (the writer takes all
    // that came in the meantime).
    void seen(const adapter& a, bool wire_side, const net_buffer* b) override
    {
        if (&a != watched || wire_side != side)
            return;
        bool first;
        {
            std::lock_guard<std::mutex> g(lock);
            if (frames >= capture_frames || pending.size() + 4 + b->data_length > capture_bytes) {
                ++dropped;
                return;
            }
            append_frame(b, pending);
            ++frames;
            first = !signalled;
            signalled = true;
        }
        const uint64_t one = 1;
        if (first && ::write(wake, &one, sizeof one) != sizeof one) {
            // The counter is saturated: the reader is awake already.
        }
    }

    // Swaps the pending batch into out (emptied first, its room kept for
    // the next batch): false when nothing was pending.
    bool take(std::vector<uint8_t>& out)
    {
        out.clear();
        std::lock_guard<std::mutex> g(lock);
        pending.swap(out);
        frames = 0;
        signalled = false;
        return !out.empty();
    }

    void clear_wake()
    {
        uint64_t ignored;
        if (::read(wake, &ignored, sizeof ignored) != sizeof ignored) {
            // Nothing signalled since the last take.
        }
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
    std::vector<uint8_t> pending;   // frames as they go out, length words first
    size_t frames = 0;              // in pending
    bool signalled = false;         // the writer was woken for pending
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

    // Writes what the capture queued, a batch per send, until the tool
    // closes its end (or the server shuts the connection down). A batch
    // that came while the last one was written goes out at once.
    static void stream(int fd, capture& c)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {c.wake_fd(), POLLIN, 0}};
        std::vector<uint8_t> batch;
        for (;;) {
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents & POLLIN) {
                c.clear_wake();
                while (c.take(batch))
                    if (!write_exact(fd, batch.data(), batch.size()))
                        return;
            }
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
        // The body is read over at once: no need to fill it first.
        std::unique_ptr<uint8_t[]> body;
        if (ok && length <= max_request) {
            body.reset(new (std::nothrow) uint8_t[std::max<uint32_t>(length, 1)]);
            ok = body && read_exact(fd, body.get(), length) && parse_frame_request(body.get(), length, r);
        } else {
            ok = false;
        }
        body.reset();
        adapter* a = ok ? find(r.adapter) : nullptr;
        if (!ok || !a) {
            write_u32(fd, uint32_t(ok ? frame_answer::no_adapter : frame_answer::bad_request));
            return;
        }
        const bool wire = r.side == frame_side::wire;
        if (r.op == frame_op::inject) {
            inject_frames(*a, r);
            write_u32(fd, uint32_t(frame_answer::accepted));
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

void inject_frames(adapter& a, frame_request& r)
{
    const bool wire = r.side == frame_side::wire;
    // Each frame a list of its own, as a protocol or miniport sends them one
    // by one; the adapter takes the one copy it owns (the parse refused empty
    // frames) and frees it: the copy holds just the frame, never a buffer a
    // backend could read a longer frame into.
    for (std::vector<uint8_t>& f : r.frames) {
        const adapter::owned_frame o{new uint8_t[f.size()], uint32_t(f.size())};
        std::memcpy(o.data, f.data(), f.size());
        std::vector<uint8_t>().swap(f);
        if (wire)
            a.wire_receive_owned(&o, 1, adapter::buffers_of::caller);
        else
            a.protocol_send_owned(&o, 1, adapter::buffers_of::caller);
    }
}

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
