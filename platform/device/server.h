// server.h: serves the devices of the kernel stand-in to user processes.
// Every symbolic link the driver creates becomes a socket in the machine
// root; each connection to it is one open handle: create on connect, device
// control requests while it lasts, cleanup and close when it goes.
#pragma once

#include <filesystem>
#include <memory>

namespace device {

class server {
public:
    // Starts serving the machine root's devices; links created from now on
    // get their socket at once.
    explicit server(std::filesystem::path root);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Open handles now (connections whose close has not yet been dispatched).
    uint32_t open_handles() const;

    struct impl;

private:
    std::unique_ptr<impl> p;
};

}  // namespace device
