// tap.cpp: the `tap` backend: opening the TAP device and the packet socket
// (inside the adapter's network namespace), the thread that feeds frames
// from both into the adapter a batch per wake-up, the thread that sends
// what leaves on the wire a batch per system call, and the writes to the
// stack.
#include "platform/ndis/tap.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ndis/linux_interfaces.h"

namespace ndis {
namespace {

// Frames taken per read call and handed to the adapter as one chain.
constexpr uint32_t batch = 64;
// Lists waiting for the sender at most before the feeder waits for room:
// it then reads no more, and the TAP's own queue holds (or drops) what the
// stack sends meanwhile, as for a feeder that sends itself.
constexpr size_t kept_bound = 4 * batch;
// The wire whose feeder thread is handing a batch to the adapter now.
thread_local tap_wire* batching = nullptr;
// The wire whose feeder thread this is (its spare buffers are its own).
thread_local tap_wire* feeding = nullptr;
// The wire whose sender thread this is.
thread_local tap_wire* sender_of = nullptr;
// Spare receive buffers a feeder keeps at most.
constexpr size_t spare_bound = 8 * batch;
// The miniport's link state indication.
constexpr uint32_t status_link_state_code = 0x40010017;

std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool interface_request(int sock, const std::string& name, unsigned long op, ifreq& r)
{
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ::ioctl(sock, op, &r) == 0;
}

// Bits per second of an interface, or 0 when it reports none.
uint64_t link_speed(int sock, const std::string& name)
{
    ethtool_cmd cmd{};
    cmd.cmd = ETHTOOL_GSET;
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    r.ifr_data = reinterpret_cast<char*>(&cmd);
    if (::ioctl(sock, SIOCETHTOOL, &r) != 0)
        return 0;
    uint32_t mbit = ethtool_cmd_speed(&cmd);
    return mbit == 0 || mbit == uint32_t(SPEED_UNKNOWN) ? 0 : uint64_t(mbit) * 1'000'000;
}

// Whether an interface is up with a carrier.
bool has_carrier(int sock, const std::string& name)
{
    ifreq q;
    return interface_request(sock, name, SIOCGIFFLAGS, q) && (q.ifr_flags & IFF_RUNNING);
}

// A route socket that hears of every interface's changes in the calling
// thread's namespace; -1 with the reason when it cannot be had.
int open_link_watch(std::string& why)
{
    fd_guard fd{::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE)};
    sockaddr_nl at{};
    at.nl_family = AF_NETLINK;
    at.nl_groups = RTMGRP_LINK;
    if (fd.fd < 0 || ::bind(fd.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        why = errno_text("route socket");
        return -1;
    }
    return fd.release();
}

// Gathers one buffer's MDLs into iovecs; false when more than room.
bool gather(const net_buffer* b, iovec* v, size_t room, size_t& used)
{
    used = 0;
    uint32_t left = b->data_length;
    uint32_t offset = b->current_mdl_offset;
    for (mdl* m = b->current_mdl; m && left; m = m->next, offset = 0) {
        uint8_t* p = static_cast<uint8_t*>(mdl_system_address(m));
        if (!p || offset > m->byte_count || used == room)
            return false;
        uint32_t n = std::min(m->byte_count - offset, left);
        v[used++] = {p + offset, n};
        left -= n;
    }
    return left == 0;
}

}  // namespace

struct tap_wire::impl {
    int tap_fd = -1, wire_fd = -1, stop_fd = -1, link_fd = -1;
    // Raised by the sender when sent lists wait for their completion.
    int sent_fd = -1;
    std::string wire_name;
    uint32_t wire_index = 0, tap_index = 0;
    // The wire's link as last indicated (the description's until then):
    // changed by the feeder thread only, read by whoever transmits.
    std::atomic<bool> connected{true};
    // The TAP device or the wire's interface has gone: the feeder's loop
    // ends, the link stays down.
    std::atomic<bool> gone{false};
    uint64_t speed = 0;
    uint32_t room = 0;   // bytes of one receive buffer: the largest frame
    adapter* owner = nullptr;
    std::thread feeder;
    std::atomic<uint64_t> from_stack{0}, to_stack{0}, from_wire{0}, to_wire{0}, dropped{0};
    std::atomic<uint64_t> sent_by_sender{0}, sent_by_callers{0};
    // Receive buffers that the last read did not fill, kept for the next.
    std::vector<uint8_t*> spare;
    // The adapter's one queue of lists to send, in the order they were
    // transmitted, whatever thread transmitted them. One thread at a time
    // sends what waits there (flushing), a batch per system call, so no
    // frame overtakes another.
    //
    // While the wire runs, the sender thread alone does the system calls,
    // so that the feeder reads and hands on the next batch while the last
    // one goes out; the lists it sent wait in sent for the feeder, which
    // completes them (the driver's completion path stays on the thread
    // that runs its send path, and the sender takes none of the driver's
    // locks). The feeder wakes the sender once per batch (at its end),
    // another thread once per transmit, and only while it waits. No other
    // thread sends meanwhile, not even a lone frame: the kernel takes a
    // frame sent into the veth on the sending thread's processor and hands
    // it on from that processor's queue, so frames sent one after another
    // from two processors can reach the far side of the veth in either
    // order.
    //
    // Without the sender (not started, or stopped) the transmitting thread
    // sends and completes itself; while the feeder hands a batch to the
    // adapter (feeder_batching) nobody else sends then, so that the frames
    // its batch transmits leave together at its end.
    std::mutex out_lock;
    std::condition_variable out_ready;    // the sender waits for lists
    std::condition_variable out_done;     // a round ended (room, or idle)
    std::vector<net_buffer_list*> kept;   // under out_lock
    std::vector<net_buffer_list*> sent;   // under out_lock
    bool flushing = false;                // under out_lock
    bool feeder_batching = false;         // under out_lock
    bool sender_running = false;          // under out_lock
    bool sender_waiting = false;          // under out_lock
    bool sender_stop = false;             // under out_lock
    bool feeder_done = false;             // under out_lock: the sender completes
    // The feeder is about to wait in poll with nothing sent left to
    // complete: the sender raises sent_fd for what it sends next (once).
    bool feeder_polling = false;          // under out_lock
    std::thread sender;
    std::vector<net_buffer_list*> sending;      // the flusher's round
    std::vector<net_buffer_list*> completing;   // under complete_lock
    std::mutex complete_lock;   // one thread at a time completes sent lists

    ~impl()
    {
        for (uint8_t* p : spare)
            delete[] p;
        for (int fd : {tap_fd, wire_fd, stop_fd, link_fd, sent_fd})
            if (fd >= 0)
                ::close(fd);
    }
    uint8_t* buffer()
    {
        if (spare.empty())
            return new uint8_t[room];
        uint8_t* p = spare.back();
        spare.pop_back();
        return p;
    }
};

std::unique_ptr<tap_wire> open_tap_wire(const tap_names& names, adapter_description& description, std::string& why)
{
    if (names.tap.empty() || names.wire.empty() || names.tap.size() >= IFNAMSIZ || names.wire.size() >= IFNAMSIZ) {
        why = "a tap adapter needs the names of its TAP device and its wire interface (TapName, WireName)";
        return nullptr;
    }
    std::unique_ptr<tap_wire> w(new tap_wire);
    w->d = std::make_unique<tap_wire::impl>();
    tap_wire::impl& d = *w->d;
    // A thread of its own enters the namespace, so that nthost's other
    // threads stay where they are; what it opens stays bound there.
    std::thread opener([&] {
        if (!names.net_namespace.empty()) {
            fd_guard ns{::open(("/run/netns/" + names.net_namespace).c_str(), O_RDONLY | O_CLOEXEC)};
            if (ns.fd < 0) {
                why = errno_text("network namespace " + names.net_namespace);
                return;
            }
            if (::setns(ns.fd, CLONE_NEWNET) != 0) {
                why = errno_text("entering network namespace " + names.net_namespace);
                return;
            }
        }
        fd_guard tap{open_tap_device(names.tap, why)};
        if (tap.fd < 0)
            return;
        fd_guard sock{open_wire_socket(names.wire, why)};
        if (sock.fd < 0)
            return;
        fd_guard links{open_link_watch(why)};
        if (links.fd < 0)
            return;
        ifreq q;
        // The adapter is the TAP as the stack sees it.
        if (interface_request(sock.fd, names.tap, SIOCGIFHWADDR, q))
            std::memcpy(description.mac, q.ifr_hwaddr.sa_data, 6);
        if (interface_request(sock.fd, names.tap, SIOCGIFMTU, q))
            description.mtu = uint32_t(q.ifr_mtu);
        if (interface_request(sock.fd, names.tap, SIOCGIFINDEX, q))
            description.if_index = uint32_t(q.ifr_ifindex);
        if (interface_request(sock.fd, names.wire, SIOCGIFINDEX, q))
            d.wire_index = uint32_t(q.ifr_ifindex);
        if (uint64_t speed = link_speed(sock.fd, names.wire))
            description.xmit_link_speed = description.rcv_link_speed = speed;
        d.tap_fd = tap.release();
        d.wire_fd = sock.release();
        d.link_fd = links.release();
    });
    opener.join();
    if (d.tap_fd < 0 || d.wire_fd < 0)
        return nullptr;
    d.wire_name = names.wire;
    d.tap_index = description.if_index;
    d.speed = description.xmit_link_speed;
    // Room for the largest frame with a VLAN tag.
    d.room = std::max<uint32_t>(description.mtu + 18, 1518);
    return w;
}

tap_wire::~tap_wire() { stop(); }

tap_counts tap_wire::counts() const
{
    tap_counts c;
    c.from_stack = d->from_stack.load();
    c.to_stack = d->to_stack.load();
    c.from_wire = d->from_wire.load();
    c.to_wire = d->to_wire.load();
    c.dropped = d->dropped.load();
    c.sent_by_sender = d->sent_by_sender.load();
    c.sent_by_callers = d->sent_by_callers.load();
    return c;
}

bool tap_wire::link_up() const { return d->connected.load(); }

bool tap_wire::start(adapter& a)
{
    if (d->feeder.joinable())
        return true;
    d->stop_fd = ::eventfd(0, EFD_CLOEXEC);
    d->sent_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->stop_fd < 0 || d->sent_fd < 0)
        return false;
    d->owner = &a;
    {
        std::lock_guard<std::mutex> g(d->out_lock);
        d->sender_running = true;
        d->sender_stop = false;
        d->feeder_done = false;
    }
    d->sender = std::thread([this] { run_sender(); });
    d->feeder = std::thread([this] { run(); });
    // Named, so that a look at the process's threads finds them.
    pthread_setname_np(d->sender.native_handle(), "tap sender");
    pthread_setname_np(d->feeder.native_handle(), "tap feeder");
    return true;
}

void tap_wire::stop()
{
    if (!d || !d->feeder.joinable())
        return;
    const uint64_t one = 1;
    if (::write(d->stop_fd, &one, sizeof one) != sizeof one) {
        // An eventfd takes one write until it overflows: it cannot fail here.
    }
    d->feeder.join();
    // The feeder's end ended the sender.
    d->sender.join();
}

// The sender's loop: a round of whatever waits, in order, as soon as it
// waits; on stop what waits still goes out first.
void tap_wire::run_sender()
{
    sender_of = this;
    ::setpriority(PRIO_PROCESS, 0, -20);   // as the feeder (see run)
    std::unique_lock<std::mutex> g(d->out_lock);
    for (;;) {
        if (d->kept.empty() || d->flushing) {
            if (d->sender_stop && d->kept.empty())
                break;
            // Nothing waits, or another thread's round (begun before the
            // sender ran) goes on.
            d->sender_waiting = true;
            d->out_ready.wait(g);
            d->sender_waiting = false;
            continue;
        }
        d->flushing = true;
        d->sending.swap(d->kept);
        g.unlock();
        send_lists(d->sending.data(), d->sending.size());
        g.lock();
        d->sent.insert(d->sent.end(), d->sending.begin(), d->sending.end());
        d->sending.clear();
        d->flushing = false;
        d->out_done.notify_all();
        if (d->feeder_done) {
            g.unlock();
            complete_sent();
            g.lock();
        } else if (d->feeder_polling) {
            // The feeder completes them: woken, as it waits in poll.
            d->feeder_polling = false;
            g.unlock();
            const uint64_t one = 1;
            if (::write(d->sent_fd, &one, sizeof one) != sizeof one) {
                // Full only after 2^64 - 2 writes unread: it cannot fail.
            }
            g.lock();
        }
    }
    d->sender_running = false;
    d->out_done.notify_all();
}

// The lists the sender sent are completed by the adapter (their driver's
// completions may transmit again: those queue for the sender).
void tap_wire::complete_sent()
{
    std::lock_guard<std::mutex> c(d->complete_lock);
    {
        std::lock_guard<std::mutex> g(d->out_lock);
        if (d->sent.empty())
            return;
        d->completing.swap(d->sent);
    }
    for (net_buffer_list* l : d->completing)
        d->owner->wire_sent(l);
    d->completing.clear();
}

// Lists that wait, are being sent or wait for their completion are
// completed before the module goes: the caller waits until the sender is
// idle (it sends what waits at once), then completes what it sent.
void tap_wire::give_back(adapter&)
{
    {
        std::unique_lock<std::mutex> g(d->out_lock);
        if (d->sender_running && std::this_thread::get_id() != d->sender.get_id())
            d->out_done.wait(g, [&] { return !d->sender_running || (d->kept.empty() && !d->flushing); });
    }
    if (d->owner)
        complete_sent();
}

void tap_wire::run()
{
    feeding = this;
    // The feeder and its sender stand where a network card's interrupt and
    // its deferred calls stand, and those run before any thread: a frame's
    // way through the driver does not wait behind a busy machine's work.
    // Where the host does not grant the most urgent niceness they run as
    // they are.
    ::setpriority(PRIO_PROCESS, 0, -20);
    // Once the loop ends (stopped, or an interface vanished) the sender
    // sends what waits, completes it itself and ends before the feeder
    // does: from then on every transmit is sent (or counted as dropped) by
    // its own thread before it returns.
    struct done_guard {
        tap_wire* w;
        ~done_guard()
        {
            impl& d = *w->d;
            std::unique_lock<std::mutex> g(d.out_lock);
            d.feeder_done = true;
            d.sender_stop = true;
            d.out_ready.notify_one();
            d.out_done.wait(g, [&] { return !d.sender_running; });
            g.unlock();
            w->complete_sent();
        }
    } done{this};
    // The wire may be down already: the filter hears of it before the
    // first frame.
    link_changed(has_carrier(d->wire_fd, d->wire_name));
    pollfd p[5] = {{d->tap_fd, POLLIN, 0},
                   {d->wire_fd, POLLIN, 0},
                   {d->stop_fd, POLLIN, 0},
                   {d->link_fd, POLLIN, 0},
                   {d->sent_fd, POLLIN, 0}};
    for (;;) {
        // What the sender sent is completed before the feeder waits; it is
        // woken for what the sender sends while it waits.
        for (;;) {
            {
                std::lock_guard<std::mutex> g(d->out_lock);
                d->feeder_polling = d->sent.empty();
                if (d->feeder_polling)
                    break;
            }
            complete_sent();
        }
        const int woken = ::poll(p, 5, -1);
        {
            std::lock_guard<std::mutex> g(d->out_lock);
            d->feeder_polling = false;
        }
        if (woken < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[2].revents)
            return;
        if (p[3].revents)
            check_link();
        if (p[4].revents) {
            uint64_t count;
            if (::read(d->sent_fd, &count, sizeof count) != sizeof count) {
                // Read by nobody else: a raised eventfd always has a count.
            }
            complete_sent();
        }
        // A deleted TAP device reports an error on every poll from then
        // on; the packet socket reports its interface going down or away
        // once. Polling on would wake at once for ever: a vanished
        // interface ends the loop.
        if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) || (p[1].revents & (POLLHUP | POLLNVAL)) ||
            ((p[1].revents & POLLERR) && !wire_still_there()))
            d->gone = true;
        if (d->gone) {
            vanished();
            return;
        }
        // Each side gets one batch per turn, so neither starves the other.
        bool more = true;
        while (more) {
            more = false;
            if (p[0].revents & POLLIN)
                more |= read_stack();
            if (p[1].revents & POLLIN)
                more |= read_wire();
        }
    }
}

// The wire's carrier, from each change the route socket reports, in order
// (a loss and a return both reach the filter even when they come in one
// read); a change reaches the filter as the miniport's link state
// indication, with the interface's speed.
void tap_wire::check_link()
{
    alignas(nlmsghdr) char got[8192];
    for (;;) {
        ssize_t n = ::recv(d->link_fd, got, sizeof got, MSG_DONTWAIT);
        if (n < 0 && errno == ENOBUFS) {
            // Messages were lost: the interface itself says where it is.
            link_changed(has_carrier(d->wire_fd, d->wire_name));
            continue;
        }
        if (n <= 0)
            return;
        for (auto* h = reinterpret_cast<nlmsghdr*>(got); NLMSG_OK(h, uint32_t(n)); h = NLMSG_NEXT(h, n)) {
            if ((h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            const uint32_t index = uint32_t(info->ifi_index);
            if (h->nlmsg_type == RTM_DELLINK && (index == d->wire_index || index == d->tap_index))
                d->gone = true;
            else if (index == d->wire_index)
                link_changed(h->nlmsg_type == RTM_NEWLINK && (info->ifi_flags & IFF_RUNNING));
        }
    }
}

// The packet socket's error is read, which clears it; false when no
// interface has the wire's index any more. While it has, its carrier says
// where the link is (it went down, or down and up again).
bool tap_wire::wire_still_there()
{
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(d->wire_fd, SOL_SOCKET, SO_ERROR, &error, &size);
    ifreq q{};
    q.ifr_ifindex = int(d->wire_index);
    if (::ioctl(d->wire_fd, SIOCGIFNAME, &q) != 0)
        return false;
    link_changed(has_carrier(d->wire_fd, d->wire_name));
    return true;
}

// The adapter hears that its link is down, for good.
void tap_wire::vanished()
{
    d->gone = true;
    link_changed(false);
}

void tap_wire::link_changed(bool up)
{
    const uint64_t speed = up ? link_speed(d->wire_fd, d->wire_name) : 0;
    if (up == d->connected && (!up || speed == d->speed))
        return;
    d->connected = up;
    if (up)
        d->speed = speed;
    link_state ls;
    ls.header = {0x80, 1, uint16_t(sizeof ls)};
    ls.media_connect_state = up ? 1 : 2;
    ls.media_duplex_state = up ? 2 : 0;   // full duplex, or unknown
    // A miniport without a link knows no speed.
    ls.xmit_link_speed = ls.rcv_link_speed = up && speed ? speed : link_speed_unknown;
    d->owner->wire_status(status_link_state_code, &ls, sizeof ls);
}

// One batch from the stack into the send path; true when the batch was
// full (more may wait).
bool tap_wire::read_stack()
{
    std::array<adapter::owned_frame, batch> got;
    uint32_t n = 0;
    while (n < batch) {
        uint8_t* p = d->buffer();
        ssize_t size = ::read(d->tap_fd, p, d->room);
        if (size <= 0) {
            d->spare.push_back(p);
            break;
        }
        got[n++] = {p, uint32_t(size)};
    }
    if (n) {
        d->from_stack += n;
        begin_batch();
        d->owner->protocol_send_owned(got.data(), n);
        end_batch();
    }
    return n == batch;
}

// One batch from the wire into the receive path.
bool tap_wire::read_wire()
{
    std::array<mmsghdr, batch> m{};
    std::array<iovec, batch> v;
    std::array<sockaddr_ll, batch> from;
    std::array<uint8_t*, batch> bufs;
    for (uint32_t i = 0; i < batch; ++i) {
        bufs[i] = d->buffer();
        v[i] = {bufs[i], d->room};
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
        m[i].msg_hdr.msg_name = &from[i];
        m[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int got = ::recvmmsg(d->wire_fd, m.data(), batch, MSG_DONTWAIT, nullptr);
    std::array<adapter::owned_frame, batch> frames;
    uint32_t n = 0;
    for (int i = 0; i < std::max(got, 0); ++i) {
        // A frame longer than the buffer is cut: no stack takes it whole.
        if (from[i].sll_pkttype == PACKET_OUTGOING || (m[i].msg_hdr.msg_flags & MSG_TRUNC) || m[i].msg_len == 0) {
            d->spare.push_back(bufs[i]);
            continue;
        }
        frames[n++] = {bufs[i], m[i].msg_len};
    }
    for (int i = std::max(got, 0); i < int(batch); ++i)
        d->spare.push_back(bufs[i]);
    if (n) {
        d->from_wire += n;
        begin_batch();
        d->owner->wire_receive_owned(frames.data(), n);
        end_batch();
    }
    return got == int(batch);
}

void tap_wire::begin_batch()
{
    batching = this;
    std::lock_guard<std::mutex> g(d->out_lock);
    d->feeder_batching = true;
}

// The batch's frames (and any another thread queued meanwhile) leave now:
// the sender is woken for them (with more waiting than the bound the
// feeder first waits for its round), or without a sender the feeder sends
// them itself unless another thread is sending already (it takes them with
// its next round). Then the feeder completes what the sender sent.
void tap_wire::end_batch()
{
    batching = nullptr;
    bool flush = false;
    {
        std::unique_lock<std::mutex> g(d->out_lock);
        d->feeder_batching = false;
        if (!d->kept.empty() && !d->flushing && !d->sender_running) {
            d->flushing = true;
            flush = true;
        } else if (d->sender_running) {
            const bool wake = d->sender_waiting && !d->kept.empty();
            if (d->kept.size() > kept_bound && !wake)
                d->out_done.wait(g, [&] { return d->kept.size() <= kept_bound || !d->sender_running; });
            g.unlock();
            if (wake)
                d->out_ready.notify_one();
        }
    }
    if (flush)
        flush_kept();
    complete_sent();
}

// Every frame joins the adapter's queue. The feeder's own call chain leaves
// it there for the end of its batch; from another thread it wakes the
// sender, or without one that thread sends what waits unless the feeder's
// batch or another thread will.
bool tap_wire::transmit(net_buffer_list* lists)
{
    {
        std::unique_lock<std::mutex> g(d->out_lock);
        d->kept.push_back(lists);
        if (batching == this)
            return false;
        if (d->sender_running) {
            const bool wake = d->sender_waiting && !d->flushing;
            g.unlock();
            if (wake)
                d->out_ready.notify_one();
            return false;
        }
        if (d->feeder_batching || d->flushing)
            return false;
        d->flushing = true;
    }
    flush_kept();
    return false;
}

// Caller is the flusher: sends what waits, a round per system call batch,
// then has the adapter complete it; completions that send again, and other
// threads' transmits meanwhile, queue for another round.
void tap_wire::flush_kept()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(d->out_lock);
            if (d->kept.empty()) {
                d->flushing = false;
                d->out_done.notify_all();
                return;
            }
            d->sending.swap(d->kept);
        }
        send_lists(d->sending.data(), d->sending.size());
        for (net_buffer_list* l : d->sending)
            d->owner->wire_sent(l);
        d->sending.clear();
    }
}

void tap_wire::send_lists(net_buffer_list* const* chains, size_t count)
{
    // Without a link nothing leaves (a veth without its peer would take the
    // frames and lose them unseen).
    if (!d->connected) {
        for (size_t i = 0; i < count; ++i)
            for (net_buffer_list* l = chains[i]; l; l = l->next)
                for (net_buffer* b = l->first_net_buffer; b; b = b->next)
                    ++d->dropped;
        return;
    }
    // Up to one batch of frames per system call, each frame its MDLs.
    constexpr size_t pieces = 4;
    std::array<mmsghdr, batch> m{};
    std::array<iovec, batch * pieces> v;
    uint32_t n = 0;
    std::atomic<uint64_t>& sent_here = sender_of == this ? d->sent_by_sender : d->sent_by_callers;
    auto flush = [&] {
        uint32_t sent = 0;
        while (sent < n) {
            int r = ::sendmmsg(d->wire_fd, m.data() + sent, n - sent, MSG_DONTWAIT);
            if (r <= 0) {
                // The wire's queue is full or the interface went: the rest
                // is lost as a full line loses it.
                d->dropped += n - sent;
                break;
            }
            sent += uint32_t(r);
        }
        d->to_wire += sent;
        sent_here += sent;
        n = 0;
    };
    for (size_t i = 0; i < count; ++i)
        for (net_buffer_list* l = chains[i]; l; l = l->next)
            for (net_buffer* b = l->first_net_buffer; b; b = b->next) {
                size_t used;
                if (!gather(b, &v[n * pieces], pieces, used)) {
                    // In more pieces than a gathered send takes: copied
                    // whole, and sent after the frames gathered before it.
                    if (n)
                        flush();
                    frame whole = buffer_bytes(b);
                    if (::send(d->wire_fd, whole.data(), whole.size(), MSG_DONTWAIT) == ssize_t(whole.size())) {
                        ++d->to_wire;
                        ++sent_here;
                    } else {
                        ++d->dropped;
                    }
                    continue;
                }
                m[n].msg_hdr = {};
                m[n].msg_hdr.msg_iov = &v[n * pieces];
                m[n].msg_hdr.msg_iovlen = used;
                if (++n == batch)
                    flush();
            }
    if (n)
        flush();
}

// A buffer the feeder filled comes back: kept for its next reads when the
// feeder itself is done with it (as it mostly is: it completes what was
// sent), freed otherwise.
void tap_wire::reuse(uint8_t* data)
{
    if (feeding == this && d->spare.size() < spare_bound)
        d->spare.push_back(data);
    else
        delete[] data;
}

bool tap_wire::deliver(net_buffer_list* lists, bool)
{
    // A TAP takes one frame per write.
    constexpr size_t pieces = 8;
    std::array<iovec, pieces> v;
    for (net_buffer_list* l = lists; l; l = l->next)
        for (net_buffer* b = l->first_net_buffer; b; b = b->next) {
            size_t used;
            ssize_t put;
            if (gather(b, v.data(), pieces, used)) {
                put = ::writev(d->tap_fd, v.data(), int(used));
            } else {
                frame whole = buffer_bytes(b);
                put = ::write(d->tap_fd, whole.data(), whole.size());
            }
            put == ssize_t(b->data_length) ? ++d->to_stack : ++d->dropped;
        }
    return true;
}

}  // namespace ndis
