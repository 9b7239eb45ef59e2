// connection_guard.cpp: the header-wait and idle limits of a listener's
// connections and the room made for new ones; a connection is closed by
// shutting its socket down, which ends its thread's wait for input.
#include "platform/http/server/connection_guard.h"

#include <sys/socket.h>

#include <algorithm>

namespace http_api {

connection_guard::connection_guard(connection_limits l) : limits(l)
{
    thread = std::thread([this] { watchdog(); });
}

connection_guard::~connection_guard()
{
    {
        std::lock_guard<std::mutex> guard(m);
        stopping = true;
        cv.notify_all();
    }
    thread.join();
}

void connection_guard::shut(entry& e)
{
    if (e.closed_by_us) return;
    e.closed_by_us = true;
    ::shutdown(e.fd, SHUT_RDWR);
}

template <class matches_t>
void connection_guard::make_room(entry& fresh, unsigned bound, matches_t matches)
{
    std::size_t open = 0;
    for (const entry& other : entries)
        if (!other.closed_by_us && matches(other)) ++open;
    if (open <= bound) return;
    // The oldest wait for headers gives way; entries are in opening order,
    // but a kept-alive connection starts its wait anew.
    entry* oldest = nullptr;
    for (entry& other : entries)
        if (&other != &fresh && matches(other) && !other.in_request && !other.closed_by_us &&
            (!oldest || other.since < oldest->since))
            oldest = &other;
    shut(oldest ? *oldest : fresh);
}

connection_guard::entry* connection_guard::opened(int fd, std::string address)
{
    std::lock_guard<std::mutex> guard(m);
    entry& e = entries.emplace_back();
    e.guard = this;
    e.fd = fd;
    e.address = std::move(address);
    e.since = std::chrono::steady_clock::now();
    // The watchdog sleeps until the earliest limit it knows, or for ever
    // without connections: it takes this one's into account.
    cv.notify_all();
    make_room(e, limits.max_per_address, [&](const entry& other) { return other.address == e.address; });
    make_room(e, limits.max_connections, [](const entry&) { return true; });
    return &e;
}

void connection_guard::closed(entry* e)
{
    std::lock_guard<std::mutex> guard(m);
    entries.remove_if([&](const entry& x) { return &x == e; });
}

void connection_guard::request_started(entry* e)
{
    std::lock_guard<std::mutex> guard(m);
    e->in_request = true;
}

void connection_guard::request_ended(entry* e)
{
    std::lock_guard<std::mutex> guard(m);
    e->in_request = false;
    e->first = false;
    e->since = std::chrono::steady_clock::now();
    cv.notify_all();   // a wait for headers begins: the watchdog counts it in
}

void connection_guard::check(std::chrono::steady_clock::time_point now)
{
    std::lock_guard<std::mutex> guard(m);
    for (entry& e : entries) {
        if (e.in_request) continue;
        const auto limit = std::chrono::seconds(e.first ? limits.header_wait_s : limits.idle_s);
        if (now - e.since >= limit) shut(e);
    }
}

std::chrono::steady_clock::time_point connection_guard::next_limit() const
{
    auto next = std::chrono::steady_clock::time_point::max();
    for (const entry& e : entries) {
        if (e.in_request || e.closed_by_us) continue;
        next = std::min(next, e.since + std::chrono::seconds(e.first ? limits.header_wait_s : limits.idle_s));
    }
    return next;
}

void connection_guard::watchdog()
{
    std::unique_lock<std::mutex> guard(m);
    while (!stopping) {
        // Until the first wait for headers runs out, or a connection opens:
        // an idle listener wakes nobody.
        const auto next = next_limit();
        if (next == std::chrono::steady_clock::time_point::max())
            cv.wait(guard);
        else
            cv.wait_until(guard, next);
        if (stopping) break;
        guard.unlock();
        check(std::chrono::steady_clock::now());
        guard.lock();
    }
}

}  // namespace http_api
