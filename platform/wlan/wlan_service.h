// wlan_service.h: the simulated WLAN service behind the hosted-network
// calls: whether it runs, whether the adapter supports a hosted network,
// the stored settings and key, the network's state, and the faults tests
// inject before each call. The state is the machine's: it lives in the
// machine root, so that every process sees the network another started;
// the faults and the client handles are the process's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/wlan/wlan_client.h"
#include "platform/wlan/wlanapi.h"

namespace wlan {

enum class call : uint32_t {
    open_handle, close_handle, init_settings, query_status, query_property, set_property, force_start, force_stop,
    set_secondary_key, enum_interfaces, interface_call
};

// Asked before each call; a non-zero result is the call's error, with the
// reason it sets. Defaults: no fault.
struct service_faults {
    virtual ~service_faults() = default;
    virtual uint32_t on_call(call, hosted_network_opcode, reason&) { return error_success; }
};

// One wireless interface of the simulated machine, with what the client
// calls on it answer.
struct sim_interface {
    interface_info info{};
    bool capability_fails = false;
    interface_capability capability{};
    std::map<uint32_t, std::vector<uint8_t>> queries;   // opcode: the data answered; absent opcodes fail
    bool bss_list_fails = false;
    std::vector<bss_entry> bss;
    bool available_list_fails = false;
    std::vector<available_network> available;
};

// The service's settings and state; tests change them between calls.
struct service_state {
    bool running = true;                // the WLAN service runs
    bool supported = true;              // the adapter can host a network
    bool enabled = false;               // the enable property
    bool configured = false;            // connection settings were ever set (or defaulted at init)
    std::string ssid;
    uint32_t max_peers = 100;
    std::string key;                    // the secondary key as handed on (with its NUL)
    bool key_is_pass_phrase = false;
    bool started = false;               // force-started and not stopped
    uint64_t started_at_ms = 0;         // tick count of the start
    uint32_t activation_ms = 0;         // from start to active
    bool never_active = false;          // started, but stays idle
    uint32_t open_handles = 0;
    uint32_t starts = 0;                // force starts that succeeded
    std::vector<sim_interface> interfaces;   // none: a machine without wireless adapter
};

// Runs f on the service's state under its lock (read from the root and
// written back).
void with_service(const std::function<void(service_state&)>& f);
// Back to a fresh service (running, supported, nothing set, no handles),
// in the root as well.
void reset_service();
// The faults object the calls ask; null for none. Not owned.
void set_service_faults(service_faults* faults);

}  // namespace wlan
