// connection_guard.h: the limits a listener keeps on its connections, so that
// slow clients cannot shut out the others: the time to receive a request's
// headers, and bounds in all and per remote address at which the connection
// that has waited longest for its headers makes room for a new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace http_api {

struct connection_limits {
    unsigned header_wait_s = 120;      // from the connection's start to its first request's headers and body
    unsigned idle_s = 120;             // from a response to the next request's headers and body
    unsigned max_connections = 1000;   // beyond it the longest waiting connection is closed
    // Beyond it the longest waiting connection of that address is closed. A
    // bound that refused the address's new connections instead would let
    // one slow process shut out every other client of the address (all the
    // local programs share 127.0.0.1).
    unsigned max_per_address = 64;
};

class connection_guard {
public:
    struct entry {
        connection_guard* guard = nullptr;
        int fd = -1;
        std::string address;   // the remote address's bytes, without the port
        std::chrono::steady_clock::time_point since;   // start of the current wait for headers
        bool first = true;         // no request yet: the header wait applies, else the idle time
        bool in_request = false;   // headers and body received, the response not yet sent
        bool closed_by_us = false;
    };

    explicit connection_guard(connection_limits limits);
    ~connection_guard();
    connection_guard(const connection_guard&) = delete;
    connection_guard& operator=(const connection_guard&) = delete;

    // A new connection from address; may close the one of the address, or
    // beyond the total bound of all, that has waited longest for its headers
    // (or this one, when every other is in a request).
    entry* opened(int fd, std::string address);
    void closed(entry* e);
    void request_started(entry* e);
    void request_ended(entry* e);

    // Closes every connection whose wait for headers is over; the watchdog
    // runs it when the first of those waits runs out.
    void check(std::chrono::steady_clock::time_point now);

private:
    void shut(entry& e);
    // Closes the connection that has waited longest for its headers among
    // those that match (this one when every other is in a request).
    template <class matches_t>
    void make_room(entry& fresh, unsigned bound, matches_t matches);
    void watchdog();
    // When the first wait for headers runs out; max() without one. Under m.
    std::chrono::steady_clock::time_point next_limit() const;

    const connection_limits limits;
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    std::list<entry> entries;   // in the order they were opened
    std::thread thread;
};

}  // namespace http_api
