// server.h: serves the devices of the kernel stand-in to user processes.
// Every symbolic link the driver creates becomes a socket in the machine
// root; each connection to it is one open handle: create on connect, device
// control requests while it lasts, cleanup and close when it goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace device {

// What one server takes on at once. Past the total a connection waits in
// the socket's backlog until a handle closes, a request waits in its socket
// until its handle's earlier requests have completed. One process may hold
// only its share of the handles, and so may all the processes of one user
// together: an open past either share is refused at once, so that no
// process and no user can keep every other one out. The last handles of
// the total are kept for root and for the host's own user (the service
// runs as it): an open of another user that would take one of them is
// refused at once too, so that an administrator's console tool and the
// service always find a handle, whatever the other users hold.
struct server_limits {
    uint32_t workers = 4;                  // threads that read frames and dispatch them
    uint32_t open_handles = 256;           // connections served at once
    uint32_t handles_per_process = 64;     // of those, held by one peer process
    uint32_t handles_per_user = 96;        // held by the processes of one user together
    uint32_t reserved_handles = 32;        // kept for root and the host's user (at most a quarter of the total)
    uint32_t pending_per_handle = 64;      // requests of one handle in the driver at once
    uint32_t queued_reply_bytes = 4u << 20;   // replies waiting for a peer that does not read
    // What requests and replies hold for their handles: a request's buffer
    // from its dispatch to its completion (counted at the larger of its input
    // and the output room its caller declared) and a reply's bytes while
    // they wait for a peer that does not read; over every handle, and over
    // the handles of one user's processes together. A request that would go
    // past either is refused at once (status quota_exceeded) without
    // reaching the driver, and its handle reads no further request until its
    // peer has taken the refusal. The last part of the total is kept for
    // root and the host's user. (Neither can be less than the largest
    // request takes.)
    uint64_t held_bytes = 256u << 20;
    uint64_t held_bytes_per_user = 64u << 20;
    uint64_t reserved_held_bytes = 64u << 20;   // at most a quarter of the total
    // Input of frames read and not yet handed to the driver, over every
    // handle, past the first 64 KiB of each frame (so that small requests
    // never wait for large ones): a reader that would go past it waits,
    // its bytes staying in its socket, until earlier frames are dispatched.
    uint64_t input_in_flight = 64u << 20;
};

// Fault injection for tests: asked before every accept of a connection; true
// fails it as running out of descriptors does (EMFILE).
struct accept_faults {
    virtual bool fail_accept() { return false; }
protected:
    ~accept_faults() = default;
};
// Installs a fault object (null: none) for every server; returns the previous one.
accept_faults* set_accept_faults(accept_faults* faults) noexcept;

class server {
public:
    // Starts serving the machine root's devices; links created from now on
    // get their socket at once.
    explicit server(std::filesystem::path root, server_limits limits = {});
    // Closes every handle still open: cleanup and close reach the driver once
    // the handle's pending requests have completed.
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Stops taking new handles and new requests (they wait in their sockets)
    // and returns once no request is being dispatched: the driver can unload
    // while its handles stay open, as the I/O manager lets it.
    void hold();
    // Closes every open handle now: cleanup, then close. With give_up_pending
    // the close does not wait for requests that the driver still holds: for a
    // driver that has unloaded, nothing completes them any more.
    void close_all(bool give_up_pending);

    // Open handles now (connections whose close has not yet been dispatched).
    uint32_t open_handles() const;
    // Who holds them: the device's user-mode name and the peer process of
    // each open handle, in the order they were opened.
    struct handle_owner {
        std::u16string device;
        uint32_t process_id;
    };
    std::vector<handle_owner> open_handle_owners() const;

    struct impl;

private:
    std::unique_ptr<impl> p;
};

}  // namespace device
