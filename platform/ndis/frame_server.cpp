// frame_server.cpp: the socket, its connections, and the fan-out of
// captured frames to the connections that asked for them.
#include "platform/ndis/frame_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/machine/text.h"
#include "platform/ndis/frame_protocol.h"

namespace ndis {
namespace {

bool read_exact(int fd, void* buffer, size_t n)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (n) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool write_exact(int fd, const void* buffer, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (n) {
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

bool write_u32(int fd, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return write_exact(fd, b, 4);
}

}  // namespace

struct frame_server::impl {
    std::filesystem::path path;
    std::vector<sim_adapter*> adapters;
    int listen_fd = -1;
    int stop[2] = {-1, -1};
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::thread> connections;
    std::vector<std::thread::id> finished;   // connections whose thread has ended its work
    std::vector<int> open_fds;
    struct subscriber {
        const sim_adapter* adapter;
        bool wire_side;
        int fd;
    };
    std::vector<subscriber> subscribers;

    void deliver(const sim_adapter& a, bool wire_side, const frame& f)
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto it = subscribers.begin(); it != subscribers.end();) {
            if (it->adapter == &a && it->wire_side == wire_side &&
                !(write_u32(it->fd, uint32_t(f.size())) && write_exact(it->fd, f.data(), f.size()))) {
                ::shutdown(it->fd, SHUT_RDWR);
                it = subscribers.erase(it);
                continue;
            }
            ++it;
        }
    }

    sim_adapter* find(const std::string& name)
    {
        for (sim_adapter* a : adapters) {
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
        sim_adapter* a = ok ? find(r.adapter) : nullptr;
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
        {
            std::lock_guard<std::mutex> g(lock);
            if (!write_u32(fd, uint32_t(frame_answer::accepted)))
                return;
            subscribers.push_back({a, wire, fd});
        }
        // The capture lasts until the tool closes its end.
        char ignored[64];
        while (::read(fd, ignored, sizeof ignored) > 0) {
        }
        std::lock_guard<std::mutex> g(lock);
        std::erase_if(subscribers, [fd](const subscriber& s) { return s.fd == fd; });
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

frame_server::frame_server(const std::filesystem::path& root, const std::vector<sim_adapter*>& adapters)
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
    for (sim_adapter* adapter : adapters)
        adapter->set_frame_sink([this](const sim_adapter& s, bool wire_side, const frame& f) {
            d->deliver(s, wire_side, f);
        });
    d->acceptor = std::thread([this] { d->accept_loop(); });
}

frame_server::~frame_server()
{
    for (sim_adapter* adapter : d->adapters)
        adapter->set_frame_sink(nullptr);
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
