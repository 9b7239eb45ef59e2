// server.cpp: a listening socket per device link and a small pool of worker
// threads over one epoll set. A worker that finds a handle's socket readable
// takes the bytes that have come, and dispatches each whole request at once
// on its own thread (PASSIVE_LEVEL, attached to the requesting process), so
// a request that the driver answers at once costs no hand-off between
// threads. Replies go out from whichever thread completes the request; what
// the socket cannot take at once waits in the handle's queue for the next
// worker that finds the socket writable. Nothing waits on a peer.
#include "platform/device/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/device/protocol.h"
#include "platform/machine/text.h"
#include "platform/nt/debug.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/io.h"
#include "platform/nt/process.h"
#include "platform/nt/system_buffer.h"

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
std::atomic<accept_faults*> installed_accept_faults{nullptr};
}  // namespace

accept_faults* set_accept_faults(accept_faults* faults) noexcept
{
    return installed_accept_faults.exchange(faults);
}

namespace {

// Epoll keys: the fixed sources, then listeners and handles by number.
constexpr uint64_t key_stop = 1, key_tasks = 2, key_backoff = 3;
constexpr uint64_t listener_bit = uint64_t(1) << 63;
constexpr uint64_t first_key = 16;

// Bytes read ahead of the frame being assembled; a frame's input beyond
// them is read into its own buffer, which grows with what has arrived.
constexpr size_t stage_size = 4096;
constexpr size_t input_step = 64u << 10;
// How long the listeners rest after accept fails for want of descriptors or
// memory: the failure persists until a handle closes, and retrying at once
// would spin.
constexpr int64_t accept_backoff_ns = 100'000'000;

// A reply's bytes that wait for its peer; large ones are mapped apart from
// the heap and go back to the system as soon as they are sent or dropped.
struct outgoing {
    nt::system_buffer_bytes bytes;
    std::vector<int> fds;   // go with the first byte
    size_t at = 0;
    bool refusal = false;   // a request's refusal: the handle reads on once it is taken
};

// What a request holds of the server's memory from its dispatch to its
// completion: its buffer at the larger of its input and its output room,
// and room for its reply's header (and a notice of it pending) and tags.
uint64_t request_charge(uint32_t input_length, uint32_t output_capacity)
{
    return std::max(input_length, output_capacity) + 2 * sizeof(reply_header) + max_descriptors * sizeof(uint32_t);
}

// connection::armed while a worker is sent by a task instead of an event.
constexpr uint32_t armed_by_task = 0x80000000u;

struct connection : std::enable_shared_from_this<connection> {
    uint64_t key = 0;
    int fd = -1;
    nt::device_object* device = nullptr;
    std::u16string device_name;   // the user-mode name it was opened by
    nt::file_object file;
    bool opened = false;

    // The frame being read: touched only by the worker holding the handle.
    uint8_t stage[stage_size];
    size_t stage_at = 0, stage_end = 0;
    bool drained = false;   // the last read took less than it asked for: the socket is empty
    request_header head{};
    size_t head_got = 0;
    std::shared_ptr<nt::irp> building;
    size_t input_got = 0;
    std::atomic<uint64_t> input_reserved{0};   // of the server's input budget, for the frame being read

    std::mutex lock;   // guards everything below
    std::map<uint32_t, std::shared_ptr<nt::irp>> pending;
    std::deque<outgoing> out;
    size_t out_bytes = 0;
    uint32_t refusals_waiting = 0;   // refusals in out: no request is read meanwhile
    bool held = false;          // a worker is handling the socket
    bool waiting_input = false; // its frame waits for room in the server's input budget
    uint32_t armed = 0;         // the events the socket is armed for (0: none)
    bool broken = false;        // a send failed: the peer is gone
    bool gone = false;          // closing: nothing more is read, replies are dropped
    bool cleanup_done = false;
    bool close_dispatched = false;
    // The request in the driver's dispatch routine now (0: none), and its
    // reply when the driver completed it before the routine returned: that
    // reply waits for the routine's status, so that a notice of a pending
    // request always goes out before its reply.
    uint32_t in_dispatch = 0;
    std::shared_ptr<nt::irp> completed_in_dispatch;

    ~connection()
    {
        for (auto& o : out)
            for (int d : o.fds)
                ::close(d);
        if (fd >= 0)
            ::close(fd);
    }
};
using connection_ptr = std::shared_ptr<connection>;

struct listener {
    std::u16string user_name;
    std::filesystem::path path;
    int fd = -1;
    bool armed = false;
};

void close_descriptors(nt::irp* r)
{
    for (auto& d : r->descriptors)
        if (d.fd >= 0)
            ::close(d.fd);
    r->descriptors.clear();
}

// Sends what the socket takes now: the bytes sent, 0 when it is full, -1
// when the peer is gone. Descriptors go with the first byte.
ssize_t send_some(int fd, iovec* iov, size_t count, const std::vector<int>& fds)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_descriptors)];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        ssize_t sent = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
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

}  // namespace

struct server::impl {
    std::filesystem::path root;
    server_limits limits;
    int epoll = -1;
    int stop_fd = -1;     // eventfd, level: set once, wakes every worker for good
    int tasks_fd = -1;    // eventfd: work posted for a worker
    int backoff_fd = -1;  // timerfd: the listeners' rest after a failed accept

    mutable std::mutex lock;   // guards what follows
    std::condition_variable changed;
    std::map<std::u16string, listener> listeners;   // by folded user name
    std::map<uint64_t, connection_ptr> connections;
    std::map<uint32_t, uint32_t> handles_of_process;   // peer process id to its open handles
    std::map<uint32_t, uint32_t> handles_of_user;      // peer user id to its processes' open handles
    uint32_t host_user = 0;                              // the user this host runs as
    // Refusals are noted at most once a second, with the count of those
    // left unnoted since: a peer that keeps asking cannot fill the log.
    std::chrono::steady_clock::time_point refusal_noted{};
    uint64_t refusals_unnoted = 0;
    uint64_t input_in_flight = 0;                        // reserved by frames being read
    std::vector<connection_ptr> waiting_input;           // readers that wait for room
    uint64_t next_key = first_key;
    bool backing_off = false;
    bool holding = false;       // no new handles or requests
    bool giving_up = false;     // closes do not wait for pending requests
    std::deque<std::function<void()>> tasks;
    uint32_t dispatching = 0;   // requests inside the driver's dispatch now
    uint32_t workers_started = 0;
    std::atomic<bool> paused{false};   // holding, for the handles' own checks
    std::mutex tasks_lock;   // guards tasks; taken after any other lock
    std::vector<std::thread> workers;
    // What requests and replies hold now (see server_limits::held_bytes).
    std::mutex budget_lock;   // guards what follows; taken after any other lock
    uint64_t held = 0;
    std::map<uint32_t, uint64_t> held_of_user;

    void link_changed(std::u16string_view name, bool created);
    void worker();
    void accept_from(uint64_t key);
    bool reserve_input(const connection_ptr& c, uint64_t bytes);
    void release_input(connection* c);
    struct refusal {
        const char* why = nullptr;
        open_refusal reason = open_refusal::none;
        uint32_t handles = 0;   // the share that is used up
    };
    refusal refusal_locked(uint32_t pid, uint32_t uid) const;
    void refuse_open(int peer, const refusal& r);
    void note_refusal(const std::string& what);
    const char* charge(uint32_t uid, uint64_t bytes);
    void charge_reply(uint32_t uid, uint64_t bytes);
    void uncharge(uint32_t uid, uint64_t bytes);
    void open_handle(const connection_ptr& c);
    void serve(const connection_ptr& c);
    bool peer_gone_while_waiting(connection* c);
    bool read_requests(const connection_ptr& c);
    ssize_t take(connection* c, void* to, size_t n);
    void dispatch_frame(const connection_ptr& c);
    void completed(const connection_ptr& c, uint32_t id, nt::irp* done, uint32_t capacity);
    void queue_reply_locked(connection* c, uint32_t id, nt::irp* r, uint32_t capacity, bool refusal = false);
    bool flush_locked(connection* c);
    bool may_read_locked(const connection* c) const;
    void rearm_locked(connection* c);
    void begin_close(const connection_ptr& c);
    void finish_close(const connection_ptr& c);
    void post(std::function<void()> task);
    void rearm_listeners_locked();
    void remove_listener_locked(std::map<std::u16string, listener>::iterator it);
    bool begin_dispatch();
    void end_dispatch();
};

void server::impl::link_changed(std::u16string_view name, bool created)
{
    std::lock_guard<std::mutex> g(lock);
    std::u16string key = machine::fold_name(name);
    if (!created) {
        auto it = listeners.find(key);
        if (it != listeners.end())
            remove_listener_locked(it);
        return;
    }
    if (listeners.count(key) || holding)
        return;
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
    l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    epoll_event ev{};
    ev.events = 0;   // armed below
    ev.data.u64 = listener_bit | uint64_t(l.fd);
    epoll_ctl(epoll, EPOLL_CTL_ADD, l.fd, &ev);
    l.armed = false;
    listeners[key] = l;
    rearm_listeners_locked();
}

void server::impl::remove_listener_locked(std::map<std::u16string, listener>::iterator it)
{
    epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    std::error_code ec;
    std::filesystem::remove(it->second.path, ec);
    listeners.erase(it);
}

void server::impl::rearm_listeners_locked()
{
    if (holding || backing_off || connections.size() >= limits.open_handles)
        return;
    for (auto& [name, l] : listeners) {
        if (l.armed)
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = listener_bit | uint64_t(l.fd);   // found again by its descriptor
        epoll_ctl(epoll, EPOLL_CTL_MOD, l.fd, &ev);
        l.armed = true;
    }
}

void server::impl::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> g(tasks_lock);
        tasks.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!::write(tasks_fd, &one, sizeof one);
}

void server::impl::worker()
{
    {
        std::lock_guard<std::mutex> g(lock);
        ++workers_started;
        changed.notify_all();
    }
    for (;;) {
        epoll_event ev{};
        int n = epoll_wait(epoll, &ev, 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const uint64_t key = ev.data.u64;
        if (key == key_stop)
            return;
        if (key == key_tasks) {
            uint64_t count;
            (void)!::read(tasks_fd, &count, sizeof count);
            std::deque<std::function<void()>> todo;
            {
                std::lock_guard<std::mutex> g(tasks_lock);
                todo.swap(tasks);
            }
            epoll_event again{};
            again.events = EPOLLIN | EPOLLONESHOT;
            again.data.u64 = key_tasks;
            epoll_ctl(epoll, EPOLL_CTL_MOD, tasks_fd, &again);
            for (auto& t : todo)
                t();
            continue;
        }
        if (key == key_backoff) {
            uint64_t expirations;
            (void)!::read(backoff_fd, &expirations, sizeof expirations);
            epoll_event again{};
            again.events = EPOLLIN | EPOLLONESHOT;
            again.data.u64 = key_backoff;
            epoll_ctl(epoll, EPOLL_CTL_MOD, backoff_fd, &again);
            std::lock_guard<std::mutex> g(lock);
            backing_off = false;
            rearm_listeners_locked();
            continue;
        }
        if (key & listener_bit) {
            accept_from(key);
            continue;
        }
        connection_ptr c;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = connections.find(key);
            if (it != connections.end())
                c = it->second;
        }
        if (c)
            serve(c);
    }
}

void server::impl::accept_from(uint64_t key)
{
    const int listen_fd = int(key & ~listener_bit);
    std::vector<connection_ptr> accepted;
    std::vector<std::pair<int, refusal>> refused;
    {
        std::lock_guard<std::mutex> g(lock);
        listener* l = nullptr;
        for (auto& [name, x] : listeners)
            if (x.fd == listen_fd)
                l = &x;
        if (!l)
            return;   // removed meanwhile
        l->armed = false;
        nt::device_object* dev = nt::find_device_by_user_name(l->user_name);
        while (!holding && connections.size() < limits.open_handles) {
            accept_faults* faults = installed_accept_faults.load();
            int peer = -1;
            if (faults && faults->fail_accept())
                errno = EMFILE;
            else
                peer = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Out of descriptors or memory: rest, then try again.
                    backing_off = true;
                    itimerspec t{};
                    t.it_value.tv_sec = accept_backoff_ns / 1'000'000'000;
                    t.it_value.tv_nsec = accept_backoff_ns % 1'000'000'000;
                    timerfd_settime(backoff_fd, 0, &t, nullptr);
                }
                break;
            }
            if (!dev) {
                ::close(peer);
                continue;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len);
            const auto pid = uint32_t(cred.pid), uid = uint32_t(cred.uid);
            if (const refusal r = refusal_locked(pid, uid); r.why) {
                refused.emplace_back(peer, r);
                continue;
            }
            ++handles_of_process[pid];
            ++handles_of_user[uid];
            auto c = std::make_shared<connection>();
            static std::atomic<uint64_t> next_file{1};
            c->key = next_key++;
            c->fd = peer;
            c->device = dev;
            c->device_name = l->user_name;
            c->file.id = next_file++;
            c->file.process_id = pid;
            c->file.user_id = uint32_t(cred.uid);
            connections[c->key] = c;
            accepted.push_back(c);
        }
        rearm_listeners_locked();
    }
    for (const auto& [peer, r] : refused)
        refuse_open(peer, r);
    for (auto& c : accepted)
        open_handle(c);
}

// Why an open of this process and user is refused (no reason when it may
// have a handle): past its process's share, past its user's share, or, for
// a user other than root and the host's own, into the handles kept for them.
server::impl::refusal server::impl::refusal_locked(uint32_t pid, uint32_t uid) const
{
    auto held = [](const std::map<uint32_t, uint32_t>& counts, uint32_t id) {
        auto it = counts.find(id);
        return it == counts.end() ? 0u : it->second;
    };
    if (held(handles_of_process, pid) >= limits.handles_per_process)
        return {"its process holds its share of the handles already", open_refusal::process_share,
                limits.handles_per_process};
    if (held(handles_of_user, uid) >= limits.handles_per_user)
        return {"its user's processes hold the user's share of the handles already", open_refusal::user_share,
                limits.handles_per_user};
    const bool privileged = uid == 0 || uid == host_user;
    if (!privileged && connections.size() >= limits.open_handles - limits.reserved_handles)
        return {"the handles left are kept for root and the service", open_refusal::kept_reserve,
                limits.reserved_handles};
    return {};
}

// An open past a share: the answer says so, with the share, and the
// connection closes; the driver never sees it.
void server::impl::refuse_open(int peer, const refusal& r)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    note_refusal("the open of process " + std::to_string(cred.pid) + " (user " + std::to_string(cred.uid) +
                 ") is refused: " + r.why);
    reply_header h{reply_magic, open_request_id, int32_t(nt::status::insufficient_resources), 0, r.handles, 0,
                   uint32_t(r.reason)};
    iovec iov{&h, sizeof h};
    send_some(peer, &iov, 1, {});
    ::close(peer);
}

// Refusals are noted at most once a second, with the count of those left
// unnoted since: a peer that keeps asking cannot fill the log. Called
// without a handle's lock held.
void server::impl::note_refusal(const std::string& what)
{
    uint64_t unnoted = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        const auto now = std::chrono::steady_clock::now();
        if (refusal_noted != std::chrono::steady_clock::time_point{} && now - refusal_noted < std::chrono::seconds(1)) {
            ++refusals_unnoted;
            return;
        }
        refusal_noted = now;
        unnoted = std::exchange(refusals_unnoted, 0);
    }
    nt::dbg_print(0, 0,
                  "device server: " + what +
                      (unnoted ? " (" + std::to_string(unnoted) + " more refused before it)" : std::string()) + "\n");
}

// Takes bytes of the memory budget for a user's request: null when they fit,
// else why not. Root and the host's user may take the part kept for them.
const char* server::impl::charge(uint32_t uid, uint64_t bytes)
{
    const bool privileged = uid == 0 || uid == host_user;
    std::lock_guard<std::mutex> g(budget_lock);
    uint64_t& mine = held_of_user[uid];
    const char* why = nullptr;
    if (mine + bytes > limits.held_bytes_per_user)
        why = "its user's requests and replies hold the user's share of the memory already";
    else if (held + bytes > limits.held_bytes - (privileged ? 0 : limits.reserved_held_bytes))
        why = privileged ? "the requests and replies of all users hold the server's memory already"
                         : "the memory left is kept for root and the service";
    if (why) {
        if (mine == 0)
            held_of_user.erase(uid);
        return why;
    }
    mine += bytes;
    held += bytes;
    return nullptr;
}

// A reply that waits for its peer: its request's share, still held while
// it is queued, covered it, so it is counted however full the budget is.
void server::impl::charge_reply(uint32_t uid, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(budget_lock);
    held_of_user[uid] += bytes;
    held += bytes;
}

// Gives bytes back.
void server::impl::uncharge(uint32_t uid, uint64_t bytes)
{
    if (!bytes)
        return;
    std::lock_guard<std::mutex> g(budget_lock);
    auto it = held_of_user.find(uid);
    const uint64_t given = it == held_of_user.end() ? 0 : std::min(it->second, bytes);
    if (it != held_of_user.end() && (it->second -= given) == 0)
        held_of_user.erase(it);
    held -= std::min(held, given);
}

void server::impl::open_handle(const connection_ptr& c)
{
    nt::irp open_reply;
    open_reply.result = handle_request(c.get(), nt::irp_major::create);
    c->opened = nt::success(open_reply.result);
    {
        std::lock_guard<std::mutex> g(c->lock);
        queue_reply_locked(c.get(), open_request_id, &open_reply, 0);
    }
    if (!c->opened) {
        {
            std::lock_guard<std::mutex> g(c->lock);
            c->gone = c->cleanup_done = c->close_dispatched = true;
        }
        finish_close(c);
        return;
    }
    {
        std::lock_guard<std::mutex> server_guard(lock);
        if (!holding) {
            epoll_event ev{};
            ev.events = 0;
            ev.data.u64 = c->key;
            epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &ev);
            std::lock_guard<std::mutex> g(c->lock);
            rearm_locked(c.get());
            return;
        }
    }
    begin_close(c);   // the server stopped while the handle was opening
}

bool server::impl::may_read_locked(const connection* c) const
{
    return !c->gone && !c->broken && !paused && !c->waiting_input && c->pending.size() < limits.pending_per_handle &&
           c->out_bytes < limits.queued_reply_bytes && c->refusals_waiting == 0;
}

void server::impl::rearm_locked(connection* c)
{
    if (c->held || c->gone || c->armed == armed_by_task)
        return;
    // Bytes read ahead while reading was stopped raise no event: a worker
    // is sent to them.
    if (c->stage_at != c->stage_end && may_read_locked(c)) {
        c->armed = armed_by_task;
        post([this, c = c->shared_from_this()] { serve(c); });
        return;
    }
    uint32_t want = 0;
    // A broken peer is looked at once more, to be closed.
    if (may_read_locked(c) || c->broken)
        want |= EPOLLIN;
    // A reader waiting for room still learns that its peer went: the frame
    // it holds room for goes with it.
    else if (c->waiting_input)
        want |= EPOLLRDHUP;
    if (!c->out.empty())
        want |= EPOLLOUT;
    if (want == c->armed)
        return;
    epoll_event ev{};
    ev.events = want ? want | EPOLLONESHOT : 0;
    ev.data.u64 = c->key;
    epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &ev);
    c->armed = want;
}

void server::impl::serve(const connection_ptr& c)
{
    {
        std::lock_guard<std::mutex> g(c->lock);
        // Another worker has it (an event raced a re-arm): it re-arms at its end.
        if (c->held || c->gone)
            return;
        c->held = true;
        c->armed = 0;   // one-shot: the event disarmed it
        c->drained = false;
        if (!flush_locked(c.get()))
            c->broken = true;
    }
    bool ok = !c->broken && !peer_gone_while_waiting(c.get()) && read_requests(c);
    if (ok) {
        std::lock_guard<std::mutex> g(c->lock);
        ok = !c->broken;
        c->held = false;
        if (ok)
            rearm_locked(c.get());
    }
    if (!ok)
        begin_close(c);
}

// Whether the peer of a handle that waits for input room has gone (only a
// hang-up wakes such a handle).
bool server::impl::peer_gone_while_waiting(connection* c)
{
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (!c->waiting_input)
            return false;
    }
    pollfd p{c->fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Up to n bytes for the frame: from the bytes read ahead, else from the
// socket. The count, 0 when nothing has come yet, -1 at the end of the
// stream or on an error.
ssize_t server::impl::take(connection* c, void* to, size_t n)
{
    if (c->stage_at == c->stage_end) {
        c->stage_at = c->stage_end = 0;
        // An empty socket needs no read to say so: the handle is re-armed
        // and its next bytes raise an event.
        if (c->drained) {
            c->drained = false;
            return 0;
        }
        const bool direct = n >= stage_size;
        for (;;) {
            ssize_t got = recv(c->fd, direct ? to : c->stage, direct ? n : stage_size, MSG_DONTWAIT);
            if (got > 0) {
                c->drained = size_t(got) < (direct ? n : stage_size);
                if (direct)
                    return got;
                c->stage_end = size_t(got);
                break;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
    }
    const size_t k = std::min(n, c->stage_end - c->stage_at);
    std::memcpy(to, c->stage + c->stage_at, k);
    c->stage_at += k;
    return ssize_t(k);
}

bool server::impl::read_requests(const connection_ptr& c)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(c->lock);
            if (!may_read_locked(c.get()))
                return true;
        }
        if (!c->building) {
            ssize_t got = take(c.get(), reinterpret_cast<uint8_t*>(&c->head) + c->head_got, sizeof c->head - c->head_got);
            if (got < 0)
                return false;
            if (got == 0)
                return true;
            c->head_got += size_t(got);
            if (c->head_got < sizeof c->head)
                continue;
            const request_header& h = c->head;
            if (h.magic != request_magic || h.id == open_request_id || h.input_length > max_transfer ||
                h.output_capacity > max_transfer)
                return false;   // not a peer of ours: the handle is closed
            c->building = std::make_shared<nt::irp>();
            c->input_got = 0;
        }
        // The input buffer grows with the bytes that have come, never ahead
        // of them by more than one step: a frame announced and not sent
        // holds next to nothing.
        auto& buffer = c->building->system_buffer;
        const size_t total = c->head.input_length;
        while (c->input_got < total) {
            if (buffer.size() == c->input_got) {
                const size_t grown = std::min(total, c->input_got + std::max(input_step, c->input_got));
                const size_t counted = grown > input_step ? grown - std::max(input_step, buffer.size()) : 0;
                if (counted && !reserve_input(c, counted))
                    return true;   // woken when earlier frames have gone to the driver
                buffer.resize(grown);
            }
            ssize_t got = take(c.get(), buffer.data() + c->input_got, buffer.size() - c->input_got);
            if (got < 0)
                return false;
            if (got == 0)
                return true;
            c->input_got += size_t(got);
        }
        if (!begin_dispatch())
            return true;   // held: the frame stays until the handle closes
        dispatch_frame(c);
        end_dispatch();
        c->head_got = 0;
        c->building.reset();
        release_input(c.get());
    }
}

// Room for a frame's next bytes in the input budget; without it the handle
// stops reading and waits in the list that release_input wakes.
bool server::impl::reserve_input(const connection_ptr& c, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(lock);
    // A frame larger than the whole budget goes on once it is the only one.
    if (input_in_flight + bytes > limits.input_in_flight && input_in_flight > c->input_reserved) {
        std::lock_guard<std::mutex> cg(c->lock);
        if (!c->gone) {
            c->waiting_input = true;
            waiting_input.push_back(c);
        }
        return false;
    }
    input_in_flight += bytes;
    c->input_reserved += bytes;
    return true;
}

// Gives a handle's reservation back and lets every waiting reader try again.
void server::impl::release_input(connection* c)
{
    const uint64_t bytes = c->input_reserved.exchange(0);
    if (!bytes)
        return;
    std::vector<connection_ptr> woken;
    {
        std::lock_guard<std::mutex> g(lock);
        input_in_flight -= bytes;
        woken.swap(waiting_input);
    }
    for (const connection_ptr& w : woken) {
        std::lock_guard<std::mutex> g(w->lock);
        w->waiting_input = false;
        rearm_locked(w.get());
    }
}

bool server::impl::begin_dispatch()
{
    std::lock_guard<std::mutex> g(lock);
    if (holding)
        return false;
    ++dispatching;
    return true;
}

void server::impl::end_dispatch()
{
    std::lock_guard<std::mutex> g(lock);
    if (--dispatching == 0)
        changed.notify_all();
}

void server::impl::dispatch_frame(const connection_ptr& c)
{
    std::shared_ptr<nt::irp> r = c->building;
    const request_header& h = c->head;
    const uint32_t id = h.id, capacity = h.output_capacity, uid = c->file.user_id;
    const char* over_budget = nullptr;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->pending.count(id)) {
            // The id names a request the driver still holds: refused, and
            // the held one goes on untouched.
            nt::irp refused;
            refused.result = nt::status::invalid_parameter;
            queue_reply_locked(c.get(), id, &refused, 0, true);
            return;
        }
        over_budget = charge(uid, request_charge(h.input_length, capacity));
        if (over_budget) {
            nt::irp refused;
            refused.result = nt::status::quota_exceeded;
            queue_reply_locked(c.get(), id, &refused, 0, true);
        }
    }
    if (over_budget) {
        note_refusal("a request of process " + std::to_string(c->file.process_id) + " (user " + std::to_string(uid) +
                     ") is refused: " + over_budget);
        return;
    }
    r->major = nt::irp_major::device_control;
    r->control_code = h.control_code;
    r->input_length = h.input_length;
    r->output_length = capacity;
    // The output room is mapped, not filled: its pages take memory as the
    // driver writes its reply into them.
    r->system_buffer.resize(std::max(h.input_length, capacity));
    r->file = &c->file;
    r->process_id = c->file.process_id;
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->pending[id] = r;
        c->in_dispatch = id;
    }
    r->on_complete = [this, c, id, capacity](nt::irp* done) { completed(c, id, done, capacity); };
    const bool notify = h.flags & request_notify_pending;
    const nt::status s = dispatch(c.get(), r.get());
    std::lock_guard<std::mutex> g(c->lock);
    c->in_dispatch = 0;
    // A driver that returns pending has the notice sent even when it has
    // completed the request already, as the caller on the home platform
    // learns of the completion through its event then.
    if (nt::is_pending(s) && notify) {
        nt::irp notice;
        notice.result = nt::status(reply_status_pending);
        queue_reply_locked(c.get(), id, &notice, 0);
    }
    if (std::shared_ptr<nt::irp> done = std::move(c->completed_in_dispatch)) {
        queue_reply_locked(c.get(), id, done.get(), capacity);
        uncharge(uid, request_charge(done->input_length, capacity));
    }
    rearm_locked(c.get());
}

void server::impl::completed(const connection_ptr& c, uint32_t id, nt::irp* done, uint32_t capacity)
{
    std::shared_ptr<nt::irp> keep;   // freed after the lock is let go
    bool close_now = false;
    {
        std::lock_guard<std::mutex> g(c->lock);
        auto it = c->pending.find(id);
        if (it != c->pending.end() && it->second.get() == done) {
            keep = std::move(it->second);
            c->pending.erase(it);
        }
        if (c->gone) {
            close_descriptors(done);
            if (c->cleanup_done && !c->close_dispatched && c->pending.empty()) {
                c->close_dispatched = true;
                close_now = true;
            }
        } else if (c->in_dispatch == id && keep) {
            // Queued, and its share given back, once the dispatch returns.
            c->completed_in_dispatch = std::move(keep);
        } else {
            queue_reply_locked(c.get(), id, done, capacity);
            rearm_locked(c.get());
        }
        // The request's share goes back once its reply holds its own.
        if (keep)
            uncharge(c->file.user_id, request_charge(done->input_length, capacity));
    }
    // The close goes to the driver from a worker, never from inside the
    // driver's own completion.
    if (close_now)
        post([this, c] { finish_close(c); });
}

void server::impl::queue_reply_locked(connection* c, uint32_t id, nt::irp* r, uint32_t capacity, bool refusal)
{
    reply_header h{};
    h.magic = reply_magic;
    h.id = id;
    h.status = nt::value(r->result);
    h.information = r->information;
    // Errors carry no data; success and warnings (buffer overflow) carry the
    // first `information` bytes of the system buffer, within the caller's room.
    uint32_t size = 0;
    if (nt::value(r->result) >= 0 || (nt::code(r->result) >> 30) == 2)
        size = uint32_t(std::min<uint64_t>({r->information, capacity, r->system_buffer.size()}));
    h.output_length = size;
    std::vector<int> fds;
    std::vector<uint32_t> tags;
    for (auto& d : r->descriptors) {
        if (fds.size() == max_descriptors)
            break;   // more than a reply can carry: the rest are closed
        fds.push_back(d.fd);
        tags.push_back(d.tag);
    }
    h.descriptor_count = uint32_t(fds.size());
    iovec iov[] = {{&h, sizeof h}, {r->system_buffer.data(), size}, {tags.data(), tags.size() * 4}};
    const size_t total = sizeof h + size + tags.size() * 4;
    if (c->gone || c->broken) {
        close_descriptors(r);
        return;
    }
    size_t sent = 0;
    if (c->out.empty()) {
        ssize_t n = send_some(c->fd, iov, 3, fds);
        if (n < 0) {
            c->broken = true;
            close_descriptors(r);
            return;
        }
        sent = size_t(n);
    }
    if (sent == total) {
        close_descriptors(r);
        return;
    }
    // The peer is not reading: the rest waits for the socket to take it,
    // counted in its user's share of the memory (its request's share, which
    // covered it, goes back when this returns).
    outgoing o;
    o.bytes.resize(total - sent);
    size_t skip = sent, at = 0;
    for (const iovec& v : iov) {
        const auto* b = static_cast<const uint8_t*>(v.iov_base);
        const size_t k = std::min(skip, v.iov_len);
        if (v.iov_len > k)
            std::memcpy(o.bytes.data() + at, b + k, v.iov_len - k);
        at += v.iov_len - k;
        skip -= k;
    }
    if (sent == 0) {
        o.fds = std::move(fds);   // the queue owns them now
        r->descriptors.clear();
    } else {
        close_descriptors(r);     // they went with the first byte
    }
    o.refusal = refusal;
    c->refusals_waiting += refusal ? 1 : 0;
    c->out_bytes += o.bytes.size();
    charge_reply(c->file.user_id, o.bytes.size());
    c->out.push_back(std::move(o));
}

bool server::impl::flush_locked(connection* c)
{
    while (!c->out.empty()) {
        outgoing& o = c->out.front();
        iovec iov{o.bytes.data() + o.at, o.bytes.size() - o.at};
        ssize_t n = send_some(c->fd, &iov, 1, o.fds);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (int d : o.fds)
            ::close(d);
        o.fds.clear();
        o.at += size_t(n);
        if (o.at == o.bytes.size()) {
            c->out_bytes -= o.bytes.size();
            c->refusals_waiting -= o.refusal ? 1 : 0;
            uncharge(c->file.user_id, o.bytes.size());
            c->out.pop_front();
        }
    }
    return true;
}

void server::impl::begin_close(const connection_ptr& c)
{
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->gone)
            return;
        c->gone = true;
        for (auto& [id, r] : c->pending)
            r->cancelled = true;
        for (auto& o : c->out)
            for (int d : o.fds)
                ::close(d);
        c->out.clear();
        uncharge(c->file.user_id, std::exchange(c->out_bytes, 0));
        c->refusals_waiting = 0;
    }
    epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    ::shutdown(c->fd, SHUT_RDWR);
    if (c->opened)
        handle_request(c.get(), nt::irp_major::cleanup);
    bool close_now;
    {
        std::lock_guard<std::mutex> server_guard(lock);
        std::lock_guard<std::mutex> g(c->lock);
        c->cleanup_done = true;
        // The close comes when every request of the handle has completed.
        close_now = !c->close_dispatched && (c->pending.empty() || giving_up);
        if (close_now)
            c->close_dispatched = true;
    }
    if (close_now)
        finish_close(c);
}

void server::impl::finish_close(const connection_ptr& c)
{
    release_input(c.get());
    {
        std::lock_guard<std::mutex> g(lock);
        std::erase(waiting_input, c);
    }
    if (c->opened)
        handle_request(c.get(), nt::irp_major::close);
    std::map<uint32_t, std::shared_ptr<nt::irp>> abandoned;
    {
        std::lock_guard<std::mutex> g(c->lock);
        abandoned.swap(c->pending);   // only when giving up: nothing completes them
    }
    for (const auto& [id, r] : abandoned)
        uncharge(c->file.user_id, request_charge(r->input_length, r->output_length));
    abandoned.clear();
    std::lock_guard<std::mutex> g(lock);
    if (connections.erase(c->key)) {
        for (auto [counts, id] : {std::pair{&handles_of_process, c->file.process_id},
                                  std::pair{&handles_of_user, c->file.user_id}}) {
            auto held = counts->find(id);
            if (held != counts->end() && --held->second == 0)
                counts->erase(held);
        }
    }
    rearm_listeners_locked();
    changed.notify_all();
}

server::server(std::filesystem::path root, server_limits limits) : p(std::make_unique<impl>())
{
    p->root = std::move(root);
    p->limits = limits;
    p->limits.workers = std::max<uint32_t>(p->limits.workers, 1);
    p->limits.open_handles = std::max<uint32_t>(p->limits.open_handles, 1);
    p->limits.pending_per_handle = std::max<uint32_t>(p->limits.pending_per_handle, 1);
    p->limits.handles_per_process = std::max<uint32_t>(p->limits.handles_per_process, 1);
    p->limits.handles_per_user = std::max<uint32_t>(p->limits.handles_per_user, 1);
    p->limits.reserved_handles = std::min(p->limits.reserved_handles, p->limits.open_handles / 4);
    // Every user can have its largest request served, whatever the limits say.
    const uint64_t largest = request_charge(max_transfer, max_transfer);
    p->limits.held_bytes_per_user = std::max(p->limits.held_bytes_per_user, largest);
    p->limits.reserved_held_bytes = std::min(p->limits.reserved_held_bytes, p->limits.held_bytes / 4);
    p->limits.held_bytes = std::max(p->limits.held_bytes, largest + p->limits.reserved_held_bytes);
    p->host_user = uint32_t(geteuid());
    p->epoll = epoll_create1(EPOLL_CLOEXEC);
    p->stop_fd = eventfd(0, EFD_CLOEXEC);
    p->tasks_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p->backoff_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    struct source {
        int fd;
        uint64_t key;
        uint32_t events;
    } sources[] = {{p->stop_fd, key_stop, EPOLLIN},
                   {p->tasks_fd, key_tasks, EPOLLIN | EPOLLONESHOT},
                   {p->backoff_fd, key_backoff, EPOLLIN | EPOLLONESHOT}};
    for (const source& s : sources) {
        epoll_event ev{};
        ev.events = s.events;
        ev.data.u64 = s.key;
        epoll_ctl(p->epoll, EPOLL_CTL_ADD, s.fd, &ev);
    }
    impl* self = p.get();
    for (uint32_t i = 0; i < p->limits.workers; ++i)
        p->workers.emplace_back([self] { self->worker(); });
    // The server is up when every worker runs: a thread still starting
    // holds allocator locks, which a process forked meanwhile (a test's
    // child) would inherit held.
    {
        std::unique_lock<std::mutex> g(p->lock);
        p->changed.wait(g, [self] { return self->workers_started == self->limits.workers; });
    }
    nt::set_link_watch([self](std::u16string_view name, bool created) { self->link_changed(name, created); });
}

void server::hold()
{
    std::unique_lock<std::mutex> g(p->lock);
    p->holding = true;
    p->paused = true;
    while (!p->listeners.empty())
        p->remove_listener_locked(p->listeners.begin());
    p->changed.wait(g, [this] { return p->dispatching == 0; });
}

void server::close_all(bool give_up_pending)
{
    hold();
    std::vector<connection_ptr> open;
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->giving_up = p->giving_up || give_up_pending;
        for (auto& [key, c] : p->connections)
            open.push_back(c);
    }
    for (auto& c : open) {
        p->begin_close(c);
        if (!give_up_pending)
            continue;
        // Closed earlier and waiting for its requests: they will not come.
        bool close_now = false;
        {
            std::lock_guard<std::mutex> g(c->lock);
            if (c->cleanup_done && !c->close_dispatched) {
                c->close_dispatched = true;
                close_now = true;
            }
        }
        if (close_now)
            p->finish_close(c);
    }
    // Handles still opening or closing on a worker finish there.
    std::unique_lock<std::mutex> g(p->lock);
    p->changed.wait(g, [this] { return p->connections.empty() || !p->giving_up; });
}

server::~server()
{
    nt::set_link_watch(nullptr);
    close_all(false);
    {
        std::unique_lock<std::mutex> g(p->lock);
        p->changed.wait(g, [this] { return p->connections.empty(); });
    }
    uint64_t one = 1;
    (void)!::write(p->stop_fd, &one, sizeof one);
    for (auto& t : p->workers)
        t.join();
    for (int fd : {p->epoll, p->stop_fd, p->tasks_fd, p->backoff_fd})
        ::close(fd);
}

uint32_t server::open_handles() const
{
    std::lock_guard<std::mutex> g(p->lock);
    uint32_t n = 0;
    for (auto& [key, c] : p->connections) {
        std::lock_guard<std::mutex> cg(c->lock);
        n += c->close_dispatched ? 0 : 1;
    }
    return n;
}

std::vector<server::handle_owner> server::open_handle_owners() const
{
    std::vector<handle_owner> owners;
    std::lock_guard<std::mutex> g(p->lock);
    for (const auto& [key, c] : p->connections) {
        std::lock_guard<std::mutex> cg(c->lock);
        if (!c->close_dispatched)
            owners.push_back({c->device_name, c->file.process_id});
    }
    return owners;
}

}  // namespace device
