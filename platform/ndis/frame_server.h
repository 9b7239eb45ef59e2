// frame_server.h: nthost's end of the frame tool: serves inject and capture
// requests (frame_protocol.h) for the simulated adapters on a Unix socket
// in the machine root, each connection on a thread of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ndis/adapter.h"
#include "platform/ndis/frame_protocol.h"

namespace ndis {

// Puts an inject request's frames into the adapter on the request's side,
// as the server does for the frame tool; the frames are moved out of it.
void inject_frames(adapter& a, frame_request& r);

class frame_server {
public:
    // Listens at once; the adapters must outlive the server.
    frame_server(const std::filesystem::path& root, const std::vector<adapter*>& adapters);
    // Stops listening, ends every connection and waits for their threads.
    ~frame_server();
    frame_server(const frame_server&) = delete;
    frame_server& operator=(const frame_server&) = delete;

    bool listening() const;

private:
    struct impl;
    std::unique_ptr<impl> d;
};

}  // namespace ndis
