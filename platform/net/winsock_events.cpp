// winsock_events.cpp: event selection: one watcher thread polls every socket
// with a selection and sets its Win32 event when an armed network event
// occurs; the event is then recorded and disarmed until the call that
// re-enables it.
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/net/winsock.h"
#include "platform/net/winsock_internal.h"
#include "platform/win32/sync/event.h"
#include "platform/nt/signal_stack.h"

namespace winsock {
namespace {

// Keeps one selection per descriptor in a map, and a background thread turns poll results into
// Win32 event signals. Selecting, rearming and forgetting change the map under one mutex and then
// write to an eventfd, so that a poll already running ends and the next one sees the change. The
// thread builds its poll list under that mutex, polls without it, and takes it again to move the
// events that occurred from armed to recorded. Enumeration hands the recorded bits to the caller
// and clears them, but does not arm them again.
struct selection {
    void* event = nullptr;
    long mask = 0;
    // The part of mask still being watched. With mask 0x21 (fd_read and fd_close), readable data
    // leaves 0x20 here until a rearm with fd_read brings back 0x21.
    long armed = 0;
    // Bits that have occurred and wait for take; they add up across polls.
    long recorded = 0;
};

// Set once the watcher has been destroyed at exit: sockets closed by other
// static objects after that have no selection left to drop.
std::atomic<bool> watcher_gone{false};

class watcher {
public:
    watcher() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~watcher()
    {
        // Set before the join, so that calls through event_watcher from now on return without
        // touching the watcher.
        watcher_gone = true;
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        poke();
        // The thread polls and reads wake, so it must have ended before the descriptor is closed.
        if (thread.joinable())
            thread.join();
        if (wake >= 0)
            ::close(wake);
    }

    // A new selection replaces the old one whole: every event in the mask is armed and those
    // recorded but not yet taken are dropped.
    int select(int fd, void* event, long mask)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (mask == 0) {
            sockets.erase(fd);
        } else {
            selection& s = sockets[fd];
            s.event = event;
            s.mask = mask;
            s.armed = mask;
            s.recorded = 0;
            // Only the first selection starts the thread. It waits at the lock in run until this
            // call returns, so it finds the new entry.
            if (!thread.joinable())
                thread = std::thread([this] {
                    nt::ensure_signal_stack();
                    run();
                });
        }
        poke();
        return 0;
    }

    void rearm(int fd, long events)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = sockets.find(fd);
        if (it == sockets.end())
            return;
        // Events outside the mask are ignored: with mask 0x21, rearming fd_write (0x02) changes
        // nothing.
        it->second.armed |= events & it->second.mask;
        poke();
    }

    void forget(int fd)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (sockets.erase(fd) == 0)
            return;
        // The descriptor may be closed only once the poll that may hold it
        // has ended.
        const uint64_t round = rounds;
        poke();
        // Waiting releases the lock, which the thread needs to get round its loop. If rounds was 7
        // on entry, 8 means that the old poll is over and the next list is built without this
        // descriptor.
        done.wait(guard, [&] { return rounds != round || !thread.joinable() || stopping; });
    }

    bool take(int fd, void* event, network_events* out)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = sockets.find(fd);
        if (it == sockets.end())
            return false;
        out->events = it->second.recorded;
        it->second.recorded = 0;
        // Reset under the same lock that covers set_event, so an event recorded just after this
        // one was taken cannot have its signal wiped out.
        if (event)
            win::reset_event(event);
        return true;
    }

private:
    // Pokes add up in the eventfd and one read clears them: three pokes leave 3 and wake the
    // thread once.
    void poke()
    {
        uint64_t one = 1;
        if (wake >= 0)
            (void)::write(wake, &one, sizeof one);
    }

    void run()
    {
        std::vector<pollfd> fds;
        std::vector<int> owners;
        while (true) {
            {
                std::lock_guard<std::mutex> guard(lock);
                ++rounds;
                done.notify_all();
                if (stopping)
                    return;
                fds.assign(1, pollfd{wake, POLLIN, 0});
                // Slot 0 is the wake descriptor; owners stays index for index with fds, hence the
                // -1 filler.
                owners.assign(1, -1);
                for (const auto& [fd, s] : sockets) {
                    short want = 0;
                    if (s.armed & (fd_read | fd_accept | fd_oob))
                        want |= POLLIN;
                    if (s.armed & fd_oob)
                        want |= POLLPRI;
                    if (s.armed & (fd_write | fd_connect))
                        want |= POLLOUT;
                    if (s.armed & fd_close)
                        want |= POLLRDHUP;
                    // A socket with nothing armed is left out. Poll reports a state for as long as
                    // it lasts, so unread data would otherwise end every poll at once.
                    if (want) {
                        fds.push_back(pollfd{fd, want, 0});
                        owners.push_back(fd);
                    }
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            std::lock_guard<std::mutex> guard(lock);
            if (fds[0].revents) {
                uint64_t n;
                (void)::read(wake, &n, sizeof n);
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                // Looked up again because the selection may have been dropped while poll ran
                // without the lock.
                auto it = sockets.find(owners[i]);
                if (it == sockets.end() || fds[i].revents == 0)
                    continue;
                selection& s = it->second;
                long hit = 0;
                // Poll reports POLLERR unasked. It counts as readable and as writable, so an armed
                // caller wakes and meets the error in its next call.
                if (fds[i].revents & (POLLIN | POLLERR))
                    hit |= s.armed & (fd_read | fd_accept);
                if (fds[i].revents & POLLPRI)
                    hit |= s.armed & fd_oob;
                if (fds[i].revents & (POLLOUT | POLLERR))
                    hit |= s.armed & (fd_write | fd_connect);
                if (fds[i].revents & (POLLRDHUP | POLLHUP))
                    hit |= s.armed & fd_close;
                // fd_connect and fd_close come once; the others until re-enabled.
                s.armed &= ~hit;
                s.recorded |= hit;
                if (hit && s.event)
                    win::set_event(s.event);
            }
        }
    }

    std::mutex lock;
    std::condition_variable done;
    std::map<int, selection> sockets;
    int wake;
    bool stopping = false;
    uint64_t rounds = 0;
    std::thread thread;
};

watcher& the_watcher()
{
    static watcher w;
    return w;
}

}  // namespace

namespace event_watcher {

void rearm(int fd, long events)
{
    if (fd >= 0 && !watcher_gone)
        the_watcher().rearm(fd, events);
}

void forget(int fd)
{
    if (!watcher_gone)
        the_watcher().forget(fd);
}

}  // namespace event_watcher

int wsa_event_select(socket_t s, void* event, long mask)
{
    // Handles above the int range, invalid_socket among them, become -1 and are refused below.
    const int fd = s > socket_t(0x7FFFFFFF) ? -1 : int(s);
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
        wsa_set_last_error(wsaenotsock);
        return socket_error;
    }
    if (mask && !event) {
        wsa_set_last_error(wsaeinval);
        return socket_error;
    }
    // The platform makes the socket non-blocking with the selection.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        wsa_set_last_error(error_from_errno(errno));
        return socket_error;
    }
    return the_watcher().select(fd, event, mask);
}

int wsa_enum_network_events(socket_t s, void* event, network_events* out)
{
    if (!out) {
        wsa_set_last_error(wsaefault);
        return socket_error;
    }
    *out = network_events{};
    const int fd = s > socket_t(0x7FFFFFFF) ? -1 : int(s);
    if (fd < 0 || !the_watcher().take(fd, event, out)) {
        wsa_set_last_error(wsaenotsock);
        return socket_error;
    }
    return 0;
}

}  // namespace winsock
