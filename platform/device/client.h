// client.h: a user process's handle of a device: open by user-mode name,
// device I/O control requests that complete in any order, close.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/device/protocol.h"
#include "platform/nt/status.h"

namespace device {

struct reply {
    nt::status status = nt::status::success;
    uint64_t information = 0;
    std::vector<uint8_t> output;
    struct descriptor {
        int fd;
        uint32_t tag;
    };
    std::vector<descriptor> descriptors;   // owned by the receiver of the reply
};

// What the server said of an open it refused before the driver saw it:
// which share of handles was used up, and how many handles it holds.
struct open_refused {
    open_refusal reason = open_refusal::none;
    uint32_t handles = 0;
};

class client_handle {
public:
    // Connects to the device and waits for the driver's answer to the open:
    // object_name_not_found when no such device is served, io_timeout when
    // the server has not taken the handle on within the limit (it serves as
    // many handles as it can at once; the others wait their turn), and
    // insufficient_resources for an open the server refused (refused, when
    // given, then says why).
    static constexpr std::chrono::milliseconds default_open_limit{10'000};
    static nt::status open(const std::filesystem::path& root, std::u16string_view user_name,
                           std::shared_ptr<client_handle>& handle,
                           std::chrono::milliseconds limit = default_open_limit, open_refused* refused = nullptr);
    ~client_handle();
    client_handle(const client_handle&) = delete;
    client_handle& operator=(const client_handle&) = delete;

    using completion = std::function<void(reply&)>;
    // Sends a request; done runs on the thread that reads the reply when it
    // comes (the handle's reader thread, or a thread waiting in call or
    // submit_and_wait), or with status::cancelled when the device goes away.
    // False when the handle is closed or the request too large. done must not
    // wait for another request of the same handle.
    bool submit(uint32_t control_code, const void* input, uint32_t input_length, uint32_t output_capacity,
                completion done);
    // Sends a request and waits for its reply.
    reply call(uint32_t control_code, const void* input, uint32_t input_length, uint32_t output_capacity);
    // Sends a request and waits until the driver has completed it (completed:
    // the reply is in `out` and done never runs) or keeps it pending
    // (pending: done runs when it completes, as with submit). failed:
    // nothing was sent. Completions of other requests may run on the calling
    // thread meanwhile.
    enum class sent { failed, completed, pending };
    sent submit_and_wait(uint32_t control_code, const void* input, uint32_t input_length, uint32_t output_capacity,
                         reply& out, completion done);
    // Closes the handle; requests still pending complete with cancelled.
    void close();
    // False once the handle is closed or the device's end has gone (the host
    // that served it ended); looks without reading.
    bool connected();

    struct impl;

private:
    client_handle();
    std::unique_ptr<impl> p;
};

}  // namespace device
