// fake_control_device.cpp: the in-process control device of the tests.
#include "common/drvcall/tests/fake_control_device.h"

#include <algorithm>
#include <cstring>

#include "platform/device/server.h"
#include "platform/machine/root.h"

namespace drvcall_test {

namespace {
// Plays the driver's side of a control device inside the test's process. Each request reaches
// dispatch, which records its input, lets the callback for its control code build an answer, and
// completes the request through finish. An answer marked hold parks the request instead, until
// complete_held finishes it. The lock covers the recorded input, the commands and the held
// requests but not the callbacks, so these must be set before requests arrive.
constexpr uint32_t text_code = 0x80002018;
constexpr uint32_t binary_code = 0x8000202c;
}  // namespace

answer text_answer(std::u16string_view text)
{
    answer a;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    a.output.assign(bytes, bytes + text.size() * 2);
    return a;
}

fake_control_device::fake_control_device(const device::server_limits& limits)
    : served(u"Korvalune$d", [this](nt::irp* r) { return dispatch(r); })
{
    server = std::make_unique<device::server>(machine::root_path(), limits);
}

// The server goes first because the lock, the held list and the records are declared after it and
// would otherwise be destroyed before it, while dispatch may still need them.
fake_control_device::~fake_control_device() { server.reset(); }

nt::status fake_control_device::dispatch(nt::irp* r)
{
    const uint8_t* in = r->system_buffer.data();
    answer a;
    a.status = nt::status::not_supported;
    {
        std::lock_guard<std::mutex> g(lock);
        input.assign(in, in + r->input_length);
    }
    if (r->control_code == text_code && on_text) {
        std::u16string command(r->input_length / 2, u'\0');
        if (!command.empty())
            std::memcpy(command.data(), in, command.size() * 2);
        {
            std::lock_guard<std::mutex> g(lock);
            received.push_back(command);
        }
        // Runs with the lock released, so that a callback may call commands or last_input without
        // blocking itself on the non-recursive mutex.
        a = on_text(command);
    } else if (r->control_code == binary_code && on_binary) {
        a = on_binary(std::span<const uint8_t>(in, r->input_length), r->output_length);
    } else if (r->control_code != text_code && r->control_code != binary_code && on_request) {
        a = on_request(r->control_code, std::span<const uint8_t>(in, r->input_length));
    }
    // Only the hold flag counts here: the status and output of this answer are dropped, and
    // complete_held supplies the real ones.
    if (a.hold) {
        std::lock_guard<std::mutex> g(lock);
        held.push_back(r);
        held_changed.notify_all();
        return nt::status::pending;
    }
    finish(r, a);
    return a.status;
}

void fake_control_device::finish(nt::irp* r, const answer& a)
{
    const size_t n = std::min<size_t>(a.output.size(), r->output_length);
    if (r->system_buffer.size() < n)
        r->system_buffer.resize(n);
    std::copy_n(a.output.begin(), n, r->system_buffer.begin());
    nt::complete_request(r, a.status, n);
}

void fake_control_device::complete_held(const answer& a)
{
    nt::irp* r;
    {
        std::unique_lock<std::mutex> g(lock);
        held_changed.wait(g, [this] { return !held.empty(); });
        r = held.front();
        held.erase(held.begin());
    }
    finish(r, a);
}

std::vector<std::u16string> fake_control_device::commands()
{
    std::lock_guard<std::mutex> g(lock);
    return received;
}

std::vector<uint8_t> fake_control_device::last_input()
{
    std::lock_guard<std::mutex> g(lock);
    return input;
}

}  // namespace drvcall_test
