// client.cpp: the user side of a device handle: one socket, one reader
// thread that matches replies to requests by id.
#include "platform/device/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/device/protocol.h"
#include "platform/device/socket_io.h"

namespace device {

struct client_handle::impl {
    int fd = -1;
    std::mutex lock;                  // guards next_id, waiting, closed
    std::mutex write_lock;
    uint32_t next_id = 1;
    std::map<uint32_t, completion> waiting;
    bool closed = false;
    std::thread reader;

    void read_loop();
    void fail_all();
};

namespace {
bool read_reply(int fd, reply_header& h, reply& r)
{
    std::vector<int> fds;
    if (!read_exact(fd, &h, sizeof h, &fds) || h.magic != reply_magic || h.output_length > max_transfer ||
        h.descriptor_count > max_descriptors) {
        for (int d : fds)
            ::close(d);
        return false;
    }
    r.status = nt::status(h.status);
    r.information = h.information;
    r.output.resize(h.output_length);
    std::vector<uint32_t> tags(h.descriptor_count);
    bool ok = (!h.output_length || read_exact(fd, r.output.data(), h.output_length, &fds)) &&
              (!h.descriptor_count || read_exact(fd, tags.data(), tags.size() * 4, &fds));
    for (size_t i = 0; i < fds.size(); ++i) {
        if (ok && i < tags.size())
            r.descriptors.push_back({fds[i], tags[i]});
        else
            ::close(fds[i]);
    }
    return ok;
}
}  // namespace

void client_handle::impl::fail_all()
{
    std::map<uint32_t, completion> left;
    {
        std::lock_guard<std::mutex> g(lock);
        closed = true;
        left.swap(waiting);
    }
    for (auto& [id, done] : left) {
        reply r;
        r.status = nt::status::cancelled;
        done(r);
    }
}

void client_handle::impl::read_loop()
{
    for (;;) {
        reply_header h{};
        reply r;
        if (!read_reply(fd, h, r))
            break;
        completion done;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = waiting.find(h.id);
            if (it != waiting.end()) {
                done = std::move(it->second);
                waiting.erase(it);
            }
        }
        if (done)
            done(r);
        else
            for (auto& d : r.descriptors)
                ::close(d.fd);
    }
    fail_all();
}

client_handle::client_handle() : p(std::make_unique<impl>()) {}

client_handle::~client_handle()
{
    close();
    if (p->reader.joinable())
        p->reader.join();
    if (p->fd >= 0)
        ::close(p->fd);
}

namespace {
// Waits for the socket to become ready for `events` until the deadline;
// false when the time is up.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, int(std::min<int64_t>(left.count() + 1, INT32_MAX)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}
}  // namespace

nt::status client_handle::open(const std::filesystem::path& root, std::u16string_view user_name,
                               std::shared_ptr<client_handle>& handle, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string path = socket_path(root, user_name).string();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return nt::status::object_name_invalid;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nt::status::insufficient_resources;
    // A server with every handle taken leaves connections in its backlog;
    // a full backlog refuses them for the moment (EAGAIN): try again until
    // the limit.
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            ::close(fd);
            return nt::status::object_name_not_found;
        }
        pollfd none{-1, 0, 0};
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return nt::status::io_timeout;
        }
        poll(&none, 0, 10);
    }
    if (!wait_ready(fd, POLLIN, deadline)) {
        ::close(fd);
        return nt::status::io_timeout;
    }
    // The open's answer has come (or the end of the stream): from here on
    // the handle reads and writes blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    reply_header h{};
    reply r;
    if (!read_reply(fd, h, r) || h.id != open_request_id) {
        ::close(fd);
        return nt::status::object_name_not_found;
    }
    if (!nt::success(r.status)) {
        ::close(fd);
        return r.status;
    }
    std::shared_ptr<client_handle> c(new client_handle);
    c->p->fd = fd;
    impl* self = c->p.get();
    c->p->reader = std::thread([self] { self->read_loop(); });
    handle = std::move(c);
    return nt::status::success;
}

bool client_handle::submit(uint32_t control_code, const void* input, uint32_t input_length,
                           uint32_t output_capacity, completion done)
{
    if (input_length > max_transfer || output_capacity > max_transfer)
        return false;
    uint32_t id;
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (p->closed)
            return false;
        // Ids wrap; one still waiting for its reply is skipped.
        do {
            id = p->next_id++;
            if (p->next_id == open_request_id)
                p->next_id = 1;
        } while (p->waiting.count(id));
        p->waiting[id] = std::move(done);
    }
    request_header h{request_magic, id, control_code, input_length, output_capacity};
    piece pieces[] = {{&h, sizeof h}, {input, input_length}};
    bool sent;
    {
        std::lock_guard<std::mutex> g(p->write_lock);
        sent = write_all(p->fd, pieces, 2);
    }
    if (!sent) {
        std::lock_guard<std::mutex> g(p->lock);
        p->waiting.erase(id);
        return false;
    }
    return true;
}

reply client_handle::call(uint32_t control_code, const void* input, uint32_t input_length, uint32_t output_capacity)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    reply result;
    auto finish = [&](reply& r) {
        std::lock_guard<std::mutex> g(m);
        result = std::move(r);
        done = true;
        cv.notify_all();
    };
    if (!submit(control_code, input, input_length, output_capacity, finish)) {
        result.status = nt::status::cancelled;
        return result;
    }
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
    return result;
}

void client_handle::close()
{
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (p->closed)
            return;
        p->closed = true;
    }
    // The reader sees the end of the stream and fails what is still waiting.
    ::shutdown(p->fd, SHUT_RDWR);
}

}  // namespace device
