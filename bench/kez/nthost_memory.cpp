// nthost_memory.cpp: the memory of nthost serving the driver over many
// requests: for every kind of request the driver answers today (text
// commands and command lists, the binary command, the kernel-user calls on
// queues, events, signals and data, the routes, interfaces and router
// records, the no-op and an unknown code), 100,000 requests on one handle,
// with nthost's resident memory before and after. Counters in KiB:
// "rss_before", "rss_after" and "growth" (flat: a few hundred at most, the
// first kind paying for the caches it warms).
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/kez/nthost_child.h"
#include "common/drvcall/device_call.h"
#include "platform/shared/user_calls.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/sync/event.h"

namespace {

constexpr uint32_t code_ku_call = 0x80002000, code_routes = 0x80002008, code_interfaces = 0x8000200C,
                   code_text = 0x80002018, code_ku_call_tray = 0x8000201C, code_router_info = 0x80002024,
                   code_router_stats = 0x80002028, code_bin = 0x8000202C, code_nop = 0x80002030,
                   code_unknown = 0x80002034;
// The kernel-user operation that runs a named signal callback in the driver.
constexpr uint32_t op_signal = 6;

// One nthost for the whole run, so that growth adds up across the kinds.
struct served {
    bench_kez::nthost_child child;
    win::handle device = win::invalid_handle_value;
    win::handle event = nullptr;
    served()
    {
        if (child.ready)
            device = win::open_device(u"\\\\.\\KORVALUNE$D", true);
        event = win::create_event(nullptr, true, false, nullptr);
    }
    ~served()
    {
        if (device != win::invalid_handle_value)
            win::close_handle(device);
        win::close_handle(event);
    }
};
served& host()
{
    static served s;
    return s;
}

bool call(uint32_t code, const void* input, uint32_t input_length, uint32_t output_length)
{
    std::vector<uint8_t> out(output_length);
    uint32_t bytes = 0;
    cl::device_call(host().device, code, input, input_length, out.data(), output_length, bytes);
    return true;   // errors are answers too
}

bool text(std::u16string_view line)
{
    return call(code_text, line.data(), uint32_t(line.size() * 2), 0x100000 * 2);
}

// A kernel-user call block as the programs send it.
bool ku(uint32_t code, uint32_t op, const char* name, uint64_t value = 0, uint64_t aux = 0)
{
    uint8_t block[shared::call_block_size] = {};
    std::memcpy(block, &op, 4);
    std::strncpy(reinterpret_cast<char*>(block + shared::call_name_offset), name, shared::call_name_size - 1);
    std::memcpy(block + shared::call_value_offset, &value, 8);
    std::memcpy(block + shared::call_aux_offset, &aux, 8);
    uint32_t bytes = 0;
    shared::ku_device_io_control(host().device, code, block, sizeof block, block, sizeof block, &bytes);
    return true;
}

std::u16string command_list()
{
    std::u16string list;
    for (int i = 0; i < 50; ++i)
        list += u"@gset latency;";
    return list;
}

struct kind {
    const char* name;
    std::function<bool()> once;
};
const std::vector<kind>& kinds()
{
    static const std::u16string list = command_list();
    static const std::vector<kind> all = {
        {"text_gset", [] { return text(u"gset latency"); }},
        {"text_command_list", [] { return text(list); }},
        {"text_unknown_command", [] { return text(u"frob"); }},
        {"bin_command", [] {
             const uint8_t header[16] = {};
             return call(code_bin, header, sizeof header, 4096);
         }},
        {"ku_queue_open_release", [] {
             return ku(code_ku_call, shared::call_open_queue, "ping_q") &&
                    ku(code_ku_call, shared::call_release_queue, "ping_q");
         }},
        {"ku_event_reference_release", [] {
             return ku(code_ku_call, shared::call_reference_event, "tcpview_event",
                       uint64_t(uintptr_t(host().event))) &&
                    ku(code_ku_call, shared::call_release_event, "tcpview_event");
         }},
        {"ku_signal", [] { return ku(code_ku_call, op_signal, "set_no_ping"); }},
        {"ku_tray_signal", [] { return ku(code_ku_call_tray, op_signal, "set_bind_event"); }},
        {"ku_data", [] {
             const uint16_t id = 7;
             return ku(code_ku_call, shared::call_data, "ping_register", uint64_t(uintptr_t(&id)), 2);
         }},
        {"routes", [] { return call(code_routes, nullptr, 0, 4096); }},
        {"interfaces", [] { return call(code_interfaces, nullptr, 0, 4096); }},
        {"router_info", [] { return call(code_router_info, nullptr, 0, 4096); }},
        {"router_stats", [] { return call(code_router_stats, nullptr, 0, 4096); }},
        {"nop", [] { return call(code_nop, nullptr, 0, 0); }},
        {"unknown_code", [] { return call(code_unknown, nullptr, 0, 16); }},
    };
    return all;
}

void requests_of_one_kind(benchmark::State& state)
{
    if (host().device == win::invalid_handle_value) {
        state.SkipWithError("nthost did not start or its device did not open");
        return;
    }
    const kind& k = kinds()[size_t(state.range(0))];
    state.SetLabel(k.name);
    const uint64_t before = host().child.resident_kib();
    for (auto _ : state)
        k.once();
    const uint64_t after = host().child.resident_kib();
    state.counters["rss_before"] = double(before);
    state.counters["rss_after"] = double(after);
    state.counters["growth"] = double(int64_t(after) - int64_t(before));
}
BENCHMARK(requests_of_one_kind)->DenseRange(0, 14)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
