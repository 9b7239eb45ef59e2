// fake_control_device.h: an in-process control device "\Device\Korvalune$d"
// that answers text and binary commands the way a test tells it, served to
// user handles in the current machine root, for the tests and benchmarks of
// the programs' driver calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/server.h"
#include "platform/device/test_device.h"
#include "platform/nt/io.h"

namespace drvcall_test {

// The driver's answer to one request: its status and output bytes, or held
// pending until the test completes it.
struct answer {
    nt::status status = nt::status::success;
    std::vector<uint8_t> output;
    bool hold = false;
};
// A text reply as its UTF-16 bytes.
answer text_answer(std::u16string_view text);

class fake_control_device {
public:
    // Creates the device and its link and serves them in the machine root
    // that the process points at (a test root), within the limits given.
    explicit fake_control_device(const device::server_limits& limits = {});
    ~fake_control_device();
    fake_control_device(const fake_control_device&) = delete;
    fake_control_device& operator=(const fake_control_device&) = delete;

    // Text commands (0x80002018) get on_text's answer, binary ones
    // (0x8000202c) on_binary's; any other code is not supported. The output
    // is cut to the room the caller offered.
    std::function<answer(std::u16string_view command)> on_text;
    std::function<answer(std::span<const uint8_t> request, uint32_t output_length)> on_binary;
    // Every other code goes here when set (else it is not supported).
    std::function<answer(uint32_t code, std::span<const uint8_t> request)> on_request;

    // Waits for the next held request and completes it with the answer.
    void complete_held(const answer& a);
    // The commands received so far, in order.
    std::vector<std::u16string> commands();
    // Input bytes of the last request.
    std::vector<uint8_t> last_input();

private:
    nt::status dispatch(nt::irp* r);
    static void finish(nt::irp* r, const answer& a);

    device::test_device served;              // before the server: it outlives it
    std::unique_ptr<device::server> server;
    std::mutex lock;
    std::condition_variable held_changed;
    std::vector<nt::irp*> held;
    std::vector<std::u16string> received;
    std::vector<uint8_t> input;
};

}  // namespace drvcall_test
