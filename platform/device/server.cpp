// server.cpp: a listening socket per device link, a thread per open handle.
// Requests are dispatched on the handle's thread at PASSIVE_LEVEL with the
// thread attached to the requesting process; replies go out from whichever
// thread completes the request.
#include "platform/device/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/device/protocol.h"
#include "platform/device/socket_io.h"
#include "platform/machine/text.h"
#include "platform/nt/debug.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/io.h"
#include "platform/nt/process.h"

namespace device {

std::filesystem::path socket_path(const std::filesystem::path& root, std::u16string_view user_name)
{
    std::string name;
    machine::to_utf8(machine::fold_name(user_name), name);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return root / "objects" / "devices" / (name + ".sock");
}

namespace {

struct connection {
    int fd = -1;
    nt::device_object* device = nullptr;
    nt::file_object file;
    std::mutex write_lock;
    std::mutex lock;                   // guards pending and gone
    std::condition_variable idle;
    std::map<uint32_t, std::shared_ptr<nt::irp>> pending;
    bool gone = false;                 // the peer closed: replies are dropped
    std::thread thread;
    std::atomic<bool> finished{false};
};

void close_descriptors(nt::irp* r)
{
    for (auto& d : r->descriptors)
        if (d.fd >= 0)
            ::close(d.fd);
    r->descriptors.clear();
}

// Sends the reply of a completed request (the open's reply has id 0).
void send_reply(connection* c, uint32_t id, nt::irp* r, uint32_t output_capacity)
{
    reply_header h{};
    h.magic = reply_magic;
    h.id = id;
    h.status = nt::value(r->result);
    h.information = r->information;
    // Errors carry no data; success and warnings (buffer overflow) carry the
    // first `information` bytes of the system buffer, within the caller's room.
    uint32_t out = 0;
    if (nt::value(r->result) >= 0 || (nt::code(r->result) >> 30) == 2)
        out = uint32_t(std::min<uint64_t>({r->information, output_capacity, r->system_buffer.size()}));
    h.output_length = out;
    std::vector<int> fds;
    std::vector<uint32_t> tags;
    for (auto& d : r->descriptors) {
        fds.push_back(d.fd);
        tags.push_back(d.tag);
    }
    h.descriptor_count = uint32_t(fds.size());
    piece pieces[] = {{&h, sizeof h}, {r->system_buffer.data(), out}, {tags.data(), tags.size() * 4}};
    {
        std::lock_guard<std::mutex> g(c->write_lock);
        write_all(c->fd, pieces, 3, fds.data(), fds.size());
    }
    close_descriptors(r);
}

nt::status dispatch(connection* c, nt::irp* r)
{
    auto& routine = c->device->dispatch[uint32_t(r->major)];
    if (!routine) {
        nt::complete_request(r, nt::status::invalid_device_request, 0);
        return nt::status::invalid_device_request;
    }
    nt::kthread* self = nt::current_thread();
    nt::attach_thread_process(self, c->file.process_id);
    nt::status s = routine(c->device, r);
    nt::attach_thread_process(self, nt::system_process_id);
    // A driver that answers without completing would leave the caller
    // waiting for ever; the answer it gave is the completion.
    bool completed;
    {
        std::lock_guard<std::mutex> g(r->lock);
        completed = r->completed;
    }
    if (!nt::is_pending(s) && !completed)
        nt::complete_request(r, s, r->information);
    return s;
}

// A request of the handle itself (create, cleanup, close): dispatched and
// waited for.
nt::status handle_request(connection* c, nt::irp_major major)
{
    auto r = std::make_shared<nt::irp>();
    r->major = major;
    r->file = &c->file;
    r->process_id = c->file.process_id;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    r->on_complete = [&](nt::irp*) {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    };
    dispatch(c, r.get());
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
    close_descriptors(r.get());
    return r->result;
}

void serve(connection* c)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    c->file.process_id = uint32_t(cred.pid);
    c->file.user_id = uint32_t(cred.uid);

    nt::irp open_reply;
    open_reply.result = handle_request(c, nt::irp_major::create);
    send_reply(c, open_request_id, &open_reply, 0);
    bool opened = nt::success(open_reply.result);

    while (opened) {
        request_header h{};
        if (!read_exact(c->fd, &h, sizeof h))
            break;
        if (h.magic != request_magic || h.id == open_request_id || h.input_length > max_transfer ||
            h.output_capacity > max_transfer)
            break;   // not a peer of ours: the handle is closed
        auto r = std::make_shared<nt::irp>();
        r->major = nt::irp_major::device_control;
        r->control_code = h.control_code;
        r->input_length = h.input_length;
        r->output_length = h.output_capacity;
        r->system_buffer.resize(std::max(h.input_length, h.output_capacity));
        if (h.input_length && !read_exact(c->fd, r->system_buffer.data(), h.input_length))
            break;
        r->file = &c->file;
        r->process_id = c->file.process_id;
        uint32_t id = h.id, capacity = h.output_capacity;
        {
            std::lock_guard<std::mutex> g(c->lock);
            c->pending[id] = r;
        }
        r->on_complete = [c, id, capacity](nt::irp* done) {
            std::shared_ptr<nt::irp> keep;
            bool gone;
            {
                std::lock_guard<std::mutex> g(c->lock);
                auto it = c->pending.find(id);
                if (it != c->pending.end()) {
                    keep = it->second;
                    c->pending.erase(it);
                }
                gone = c->gone;
            }
            if (gone)
                close_descriptors(done);
            else
                send_reply(c, id, done, capacity);
            std::lock_guard<std::mutex> g(c->lock);
            if (c->pending.empty())
                c->idle.notify_all();
        };
        dispatch(c, r.get());
    }

    {
        std::lock_guard<std::mutex> g(c->lock);
        c->gone = true;
        for (auto& [id, r] : c->pending)
            r->cancelled = true;
    }
    ::shutdown(c->fd, SHUT_RDWR);
    if (opened) {
        handle_request(c, nt::irp_major::cleanup);
        // The close comes when every request of the handle has completed.
        std::unique_lock<std::mutex> g(c->lock);
        c->idle.wait(g, [&] { return c->pending.empty(); });
        g.unlock();
        handle_request(c, nt::irp_major::close);
    }
    // The descriptor is closed by whoever joins this thread.
    c->finished = true;
}

struct listener {
    std::u16string user_name;
    std::filesystem::path path;
    int fd = -1;
};

}  // namespace

struct server::impl {
    std::filesystem::path root;
    int wake = -1;                       // eventfd: links changed or stopping
    std::mutex lock;
    std::map<std::u16string, listener> listeners;   // by folded user name
    std::list<std::unique_ptr<connection>> connections;
    bool stopping = false;
    std::thread acceptor;

    void link_changed(std::u16string_view name, bool created);
    void accept_loop();
    void reap_locked();
};

void server::impl::link_changed(std::u16string_view name, bool created)
{
    std::lock_guard<std::mutex> g(lock);
    std::u16string key = machine::fold_name(name);
    if (!created) {
        auto it = listeners.find(key);
        if (it != listeners.end()) {
            ::close(it->second.fd);
            std::error_code ec;
            std::filesystem::remove(it->second.path, ec);
            listeners.erase(it);
        }
    } else if (!listeners.count(key)) {
        listener l;
        l.user_name = std::u16string(name);
        l.path = socket_path(root, name);
        std::error_code ec;
        std::filesystem::create_directories(l.path.parent_path(), ec);
        std::filesystem::remove(l.path, ec);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = l.path.string();
        if (p.size() >= sizeof a.sun_path) {
            nt::dbg_print(0, 0, "device server: socket path too long: " + p + "\n");
            return;
        }
        std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
        l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Local peers only, as the device's ACL admits administrators and
        // authenticated users: the socket lives in the machine root and
        // every local user may connect.
        if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l.fd, 64) != 0) {
            nt::dbg_print(0, 0, "device server: cannot listen on " + p + "\n");
            if (l.fd >= 0)
                ::close(l.fd);
            return;
        }
        chmod(p.c_str(), 0666);
        listeners[key] = l;
    }
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
}

void server::impl::reap_locked()
{
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void server::impl::accept_loop()
{
    for (;;) {
        std::vector<pollfd> fds{{wake, POLLIN, 0}};
        std::vector<std::u16string> names;
        {
            std::lock_guard<std::mutex> g(lock);
            if (stopping)
                return;
            reap_locked();
            for (auto& [key, l] : listeners) {
                fds.push_back({l.fd, POLLIN, 0});
                names.push_back(l.user_name);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            (void)!::read(wake, &n, sizeof n);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            int peer = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            nt::device_object* dev = nt::find_device_by_user_name(names[i - 1]);
            if (!dev) {
                ::close(peer);
                continue;
            }
            auto c = std::make_unique<connection>();
            static std::atomic<uint64_t> next_file{1};
            c->fd = peer;
            c->device = dev;
            c->file.id = next_file++;
            connection* raw = c.get();
            std::lock_guard<std::mutex> g(lock);
            c->thread = std::thread([raw] { serve(raw); });
            connections.push_back(std::move(c));
        }
    }
}

server::server(std::filesystem::path root) : p(std::make_unique<impl>())
{
    p->root = std::move(root);
    p->wake = eventfd(0, EFD_CLOEXEC);
    impl* self = p.get();
    nt::set_link_watch([self](std::u16string_view name, bool created) { self->link_changed(name, created); });
    p->acceptor = std::thread([self] { self->accept_loop(); });
}

server::~server()
{
    nt::set_link_watch(nullptr);
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->stopping = true;
        for (auto& [key, l] : p->listeners) {
            ::close(l.fd);
            std::error_code ec;
            std::filesystem::remove(l.path, ec);
        }
        p->listeners.clear();
        // Every open handle is closed: its thread dispatches cleanup and close.
        for (auto& c : p->connections)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    uint64_t one = 1;
    (void)!::write(p->wake, &one, sizeof one);
    p->acceptor.join();
    for (auto& c : p->connections) {
        c->thread.join();
        ::close(c->fd);
    }
    ::close(p->wake);
}

uint32_t server::open_handles() const
{
    std::lock_guard<std::mutex> g(p->lock);
    uint32_t n = 0;
    for (auto& c : p->connections)
        n += c->finished ? 0 : 1;
    return n;
}

}  // namespace device
