// client.cpp: the user side of a device handle: one socket; replies are
// matched to requests by id. Whoever waits for a reply reads the socket
// itself while nobody else does, so a request the driver answers at once
// costs one hand-off each way, as on a bare socket; a reader thread takes
// the replies that nobody waits for (pending requests, overlapped calls).
#include "platform/device/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/device/protocol.h"
#include "platform/device/socket_io.h"
#include "platform/nt/signal_stack.h"

namespace device {

namespace {

// Replies read ahead: one read takes what the socket holds (up to the
// buffer), so a reply usually costs one system call. Descriptors queue in the
// order they came and each reply takes its own from the front: the server
// attaches them to a reply's first byte, and a read never goes past the
// bytes that carried descriptors.
class reply_reader {
public:
    ~reply_reader()
    {
        for (int d : fds)
            ::close(d);
    }
    // One whole reply; false at the end of the stream or on a frame that is
    // not one of ours.
    bool read(int fd, reply_header& h, reply& r)
    {
        if (!take(fd, &h, sizeof h) || h.magic != reply_magic || h.output_length > max_transfer ||
            h.descriptor_count > max_descriptors)
            return false;
        r.status = nt::status(h.status);
        r.information = h.information;
        r.output.resize(h.output_length);
        std::vector<uint32_t> tags(h.descriptor_count);
        if (!take(fd, r.output.data(), h.output_length) || !take(fd, tags.data(), tags.size() * 4) ||
            fds.size() < tags.size())
            return false;
        for (uint32_t tag : tags) {
            r.descriptors.push_back({fds.front(), tag});
            fds.pop_front();
        }
        return true;
    }
    // Bytes read ahead and not yet taken: the socket may be empty meanwhile.
    bool buffered() const { return at < end; }

private:
    bool take(int fd, void* to, size_t n)
    {
        auto* p = static_cast<uint8_t*>(to);
        while (n > 0) {
            if (at < end) {
                const size_t k = std::min(n, end - at);
                std::memcpy(p, buffer + at, k);
                at += k;
                p += k;
                n -= k;
                continue;
            }
            at = end = 0;
            // Large output goes straight to its place, never past its end.
            const bool direct = n >= sizeof buffer;
            const ssize_t got = receive(fd, direct ? p : buffer, direct ? n : sizeof buffer);
            if (got <= 0)
                return false;
            if (direct) {
                p += got;
                n -= size_t(got);
            } else {
                end = size_t(got);
            }
        }
        return true;
    }
    ssize_t receive(int fd, void* to, size_t n)
    {
        std::vector<int> arrived;   // stays empty, without an allocation, for most replies
        const ssize_t got = receive_some(fd, to, n, &arrived);
        fds.insert(fds.end(), arrived.begin(), arrived.end());
        return got;
    }

    uint8_t buffer[16384];
    size_t at = 0, end = 0;
    std::deque<int> fds;
};

}  // namespace

// A caller waiting for its own reply.
struct reply_slot {
    bool done = false;
    bool pending = false;   // the driver keeps the request pending
    reply result;
};

struct client_handle::impl {
    int fd = -1;
    std::mutex lock;                  // guards all but fd and write_lock
    std::condition_variable changed;  // a reply came, the socket is free, or the handle failed
    // The reader thread's own: woken only when it has something to read or
    // the handle closes, never by the replies of callers that read for
    // themselves.
    std::condition_variable reader_wake;
    std::mutex write_lock;
    reply_reader replies;             // used by the thread that has the reading turn
    uint32_t next_id = 1;
    struct waiter {
        completion done;              // for a reply nobody waits for
        reply_slot* slot = nullptr;   // the caller that waits for it
    };
    std::map<uint32_t, waiter> waiting;
    bool closed = false;
    bool reading = false;             // a thread reads the socket now
    // Requests whose reply nobody waits for: only then has the reader thread
    // anything to read (a waiting caller reads for itself and for others).
    uint32_t unattended = 0;
    std::thread reader;

    uint32_t send_request(uint32_t control_code, const void* input, uint32_t input_length, uint32_t output_capacity,
                          uint32_t flags, waiter w);
    void wait_own(uint32_t id, reply_slot& slot, bool until_pending);
    bool read_one();
    bool read_one_marked(std::unique_lock<std::mutex>& g);
    void read_loop();
    void fail_all_locked(std::vector<completion>& cancelled);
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

namespace {
// The completions of requests that a failed handle gave up, run outside the lock.
void run_cancelled(std::vector<client_handle::completion>& cancelled)
{
    for (auto& done : cancelled) {
        reply r;
        r.status = nt::status::cancelled;
        done(r);
    }
}
}  // namespace

// Reads one reply as the one reader of the socket; called and returns with
// the lock held, which it gives up while it reads.
bool client_handle::impl::read_one_marked(std::unique_lock<std::mutex>& g)
{
    reading = true;
    g.unlock();
    const bool ok = read_one();
    g.lock();
    reading = false;
    changed.notify_all();
    return ok;
}

void client_handle::impl::fail_all_locked(std::vector<completion>& cancelled)
{
    closed = true;
    for (auto& [id, w] : waiting) {
        if (w.slot) {
            w.slot->result = reply{};
            w.slot->result.status = nt::status::cancelled;
            w.slot->done = true;
        } else if (w.done) {
            cancelled.push_back(std::move(w.done));
        }
    }
    waiting.clear();
    unattended = 0;
    changed.notify_all();
    reader_wake.notify_one();
}

// Reads one reply (the caller holds the reading turn) and hands it on: to
// the caller waiting for it, or to its completion. False when the stream
// ended.
bool client_handle::impl::read_one()
{
    reply_header h{};
    reply r;
    if (!replies.read(fd, h, r)) {
        for (auto& d : r.descriptors)
            ::close(d.fd);
        return false;
    }
    completion done;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = waiting.find(h.id);
        if (it == waiting.end()) {
            // Nobody asked: its descriptors are closed below.
        } else if (h.status == reply_status_pending) {
            if (it->second.slot) {
                it->second.slot->pending = true;
                changed.notify_all();
            }
            return true;   // the reply itself follows
        } else if (it->second.slot) {
            it->second.slot->result = std::move(r);
            it->second.slot->done = true;
            waiting.erase(it);
            changed.notify_all();
            return true;
        } else {
            done = std::move(it->second.done);
            waiting.erase(it);
            --unattended;
        }
    }
    if (done)
        done(r);
    else
        for (auto& d : r.descriptors)
            ::close(d.fd);
    return true;
}

// Waits for the reply of `id` in `slot`, reading the socket while nobody
// else does. With until_pending it returns once the driver keeps the request
// pending: the slot is given up and the request's completion runs later.
// A handle that fails first leaves cancelled in the slot.
void client_handle::impl::wait_own(uint32_t id, reply_slot& slot, bool until_pending)
{
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        if (slot.done)
            return;
        if (until_pending && slot.pending) {
            auto it = waiting.find(id);
            if (it != waiting.end() && it->second.slot) {
                it->second.slot = nullptr;
                ++unattended;
                reader_wake.notify_one();
            }
            return;
        }
        if (reading) {
            changed.wait(g);
            continue;
        }
        const bool ok = read_one_marked(g);
        if (unattended > 0)
            reader_wake.notify_one();
        if (!ok) {
            std::vector<completion> cancelled;
            fail_all_locked(cancelled);
            g.unlock();
            run_cancelled(cancelled);
            g.lock();
        }
    }
}

void client_handle::impl::read_loop()
{
    for (;;) {
        // Asleep while callers read for themselves: their replies wake no
        // one else.
        bool ahead;
        {
            std::unique_lock<std::mutex> g(lock);
            reader_wake.wait(g, [this] { return closed || (unattended > 0 && !reading); });
            if (closed)
                break;
            // Replies read ahead wait in the reader's buffer, not in the socket.
            ahead = replies.buffered();
        }
        pollfd p{fd, POLLIN, 0};
        if (!ahead && poll(&p, 1, -1) < 0 && errno != EINTR)
            break;
        std::unique_lock<std::mutex> g(lock);
        reader_wake.wait(g, [this] { return closed || !reading; });
        if (closed)
            break;
        // A waiting caller may have read what woke this thread.
        pollfd again{fd, POLLIN, 0};
        if (!replies.buffered() && poll(&again, 1, 0) <= 0)
            continue;
        if (!read_one_marked(g))
            break;
    }
    std::vector<completion> cancelled;
    {
        std::lock_guard<std::mutex> g(lock);
        fail_all_locked(cancelled);
    }
    run_cancelled(cancelled);
}

client_handle::client_handle() : p(std::make_unique<impl>()) {}

bool client_handle::connected()
{
    std::lock_guard<std::mutex> g(p->lock);
    if (p->closed)
        return false;
    pollfd f{p->fd, POLLRDHUP, 0};
    return ::poll(&f, 1, 0) == 0 || !(f.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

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
                               std::shared_ptr<client_handle>& handle, std::chrono::milliseconds limit,
                               open_refused* refused)
{
    if (refused)
        *refused = {};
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
        if (refused && h.refusal != uint32_t(open_refusal::none))
            *refused = {open_refusal(h.refusal), uint32_t(r.information)};
        return r.status;
    }
    std::shared_ptr<client_handle> c(new client_handle);
    c->p->fd = fd;
    impl* self = c->p.get();
    c->p->reader = std::thread([self] {
        nt::ensure_signal_stack();
        self->read_loop();
    });
    handle = std::move(c);
    return nt::status::success;
}

uint32_t client_handle::impl::send_request(uint32_t control_code, const void* input, uint32_t input_length,
                                           uint32_t output_capacity, uint32_t flags, waiter w)
{
    if (input_length > max_transfer || output_capacity > max_transfer)
        return open_request_id;
    uint32_t id;
    {
        std::lock_guard<std::mutex> g(lock);
        if (closed)
            return open_request_id;
        // Ids wrap; one still waiting for its reply is skipped.
        do {
            id = next_id++;
            if (next_id == open_request_id)
                next_id = 1;
        } while (waiting.count(id));
        if (!w.slot) {
            ++unattended;
            reader_wake.notify_one();
        }
        waiting[id] = std::move(w);
    }
    request_header h{request_magic, id, control_code, input_length, output_capacity, flags};
    piece pieces[] = {{&h, sizeof h}, {input, input_length}};
    bool sent;
    {
        std::lock_guard<std::mutex> g(write_lock);
        sent = write_all(fd, pieces, 2);
    }
    if (!sent) {
        std::lock_guard<std::mutex> g(lock);
        auto it = waiting.find(id);
        if (it != waiting.end()) {
            unattended -= it->second.slot ? 0 : 1;
            waiting.erase(it);
        }
        return open_request_id;
    }
    return id;
}

bool client_handle::submit(uint32_t control_code, const void* input, uint32_t input_length,
                           uint32_t output_capacity, completion done)
{
    return p->send_request(control_code, input, input_length, output_capacity, 0, {std::move(done), nullptr}) !=
           open_request_id;
}

client_handle::sent client_handle::submit_and_wait(uint32_t control_code, const void* input, uint32_t input_length,
                                                   uint32_t output_capacity, reply& out, completion done)
{
    reply_slot slot;
    const uint32_t id = p->send_request(control_code, input, input_length, output_capacity,
                                        request_notify_pending, {std::move(done), &slot});
    if (id == open_request_id)
        return sent::failed;
    p->wait_own(id, slot, true);
    if (!slot.done)
        return sent::pending;
    out = std::move(slot.result);
    return sent::completed;
}

reply client_handle::call(uint32_t control_code, const void* input, uint32_t input_length, uint32_t output_capacity)
{
    reply_slot slot;
    const uint32_t id = p->send_request(control_code, input, input_length, output_capacity, 0, {nullptr, &slot});
    if (id == open_request_id) {
        reply r;
        r.status = nt::status::cancelled;
        return r;
    }
    p->wait_own(id, slot, false);
    return std::move(slot.result);
}

void client_handle::close()
{
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (p->closed)
            return;
        p->closed = true;
        p->changed.notify_all();
        p->reader_wake.notify_one();
    }
    // The readers see the end of the stream and fail what is still waiting.
    ::shutdown(p->fd, SHUT_RDWR);
}

}  // namespace device
