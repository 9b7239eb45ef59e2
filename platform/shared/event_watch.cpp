// event_watch.cpp: one watch thread per process over an edge-triggered epoll
// set. An eventfd wakes its waiters when it is written (EPOLLIN) and when it
// is drained (EPOLLOUT), so both directions of a change reach the thread; it
// then reads the level and mirrors it.
#include "platform/shared/event_watch.h"
#include "platform/nt/signal_stack.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace shared {

int event_fd_create() noexcept
{
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

bool event_fd_set(int fd) noexcept
{
    const uint64_t one = 1;
    return ::write(fd, &one, sizeof one) == sizeof one;
}

bool event_fd_reset(int fd) noexcept
{
    uint64_t count;
    // Non-blocking: a drained eventfd answers EAGAIN, which is the reset state.
    return ::read(fd, &count, sizeof count) == sizeof count || errno == EAGAIN;
}

bool event_fd_is_set(int fd) noexcept
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

namespace {

struct watch {
    int fd;
    nt::kevent* target;
    std::shared_ptr<void> keep;
};

class watcher {
public:
    const pid_t owner = getpid();

    watcher()
    {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = 0;   // the stop signal
        if (epoll >= 0 && wake >= 0 && epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &e) == 0)
            thread = std::thread([this] {
                nt::ensure_signal_stack();
                run();
            });
    }
    ~watcher()
    {
        if (thread.joinable()) {
            event_fd_set(wake);
            thread.join();
        }
        if (epoll >= 0)
            ::close(epoll);
        if (wake >= 0)
            ::close(wake);
    }

    uint64_t add(int fd, nt::kevent* target, std::shared_ptr<void> keep)
    {
        if (!thread.joinable() || fd < 0 || !target)
            return 0;
        // A descriptor of its own: epoll takes one file only once per
        // descriptor, and several watches may follow one event.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0)
            return 0;
        std::lock_guard<std::mutex> g(lock);
        const uint64_t id = next_id++;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLET;
        e.data.u64 = id;
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, own, &e) != 0) {
            ::close(own);
            return 0;
        }
        watches[id] = {own, target, std::move(keep)};
        mirror(watches[id]);
        return id;
    }

    void remove(uint64_t id)
    {
        std::shared_ptr<void> keep;   // released outside the lock
        std::lock_guard<std::mutex> g(lock);
        auto it = watches.find(id);
        if (it == watches.end())
            return;
        epoll_ctl(epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
        ::close(it->second.fd);
        keep = std::move(it->second.keep);
        watches.erase(it);
    }

private:
    static void mirror(const watch& w)
    {
        if (event_fd_is_set(w.fd))
            nt::set_event(w.target);
        else
            nt::reset_event(w.target);
    }

    void run()
    {
        epoll_event events[32];
        for (;;) {
            int n = epoll_wait(epoll, events, 32, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            std::lock_guard<std::mutex> g(lock);
            for (int i = 0; i < n; ++i) {
                // epoll_event is packed: its 64-bit data sits misaligned and
                // is read by value, never bound to a reference.
                const uint64_t id = events[i].data.u64;
                if (id == 0)
                    return;
                auto it = watches.find(id);
                if (it != watches.end())
                    mirror(it->second);
            }
        }
    }

    int epoll = -1;
    int wake = -1;
    std::mutex lock;   // guards watches and next_id; held while mirroring
    std::map<uint64_t, watch> watches;
    uint64_t next_id = 1;
    std::thread thread;
};

// The watcher lives until the process ends (watches may be ended by static
// objects' destructors). A child made by fork has no thread of its parent's
// watcher, so it starts its own and leaves the parent's copy alone.
watcher& the_watcher()
{
    static std::atomic<watcher*> current{nullptr};
    watcher* w = current.load();
    if (w && w->owner == getpid())
        return *w;
    auto* fresh = new watcher;
    if (current.compare_exchange_strong(w, fresh))
        return *fresh;
    delete fresh;
    return *current.load();
}

}  // namespace

uint64_t watch_event(int fd, nt::kevent* target, std::shared_ptr<void> keep)
{
    return the_watcher().add(fd, target, std::move(keep));
}

void unwatch_event(uint64_t id) noexcept
{
    if (id)
        the_watcher().remove(id);
}

}  // namespace shared
