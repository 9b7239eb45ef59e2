// wlanapi.cpp: the hosted-network calls over the simulated service, and the
// in-process "wlanapi.dll" that exports them.
#include "platform/wlan/wlanapi.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/win32/module/virtual_library.h"
#include "platform/win32/sync/time.h"
#include "platform/wlan/service_store.h"
#include "platform/wlan/wlan_service.h"

namespace wlan {
namespace {

// Implements the WLAN API calls on one simulated service and exports them as an in-process
// library. A call on the service opens a session, which takes the process's mutex and loads the
// machine's state; it then usually runs check for injected faults, the handle and a stopped
// service, reads or changes s.state, and the session's end stores the change. Handles and faults
// stay in this process, while s.state is reloaded by each session, so a value kept from an earlier
// call may be out of date. Results for the caller are allocated with malloc or calloc and freed
// through wlan_free_memory.
struct service {
    std::mutex lock;
    service_state state;
    service_faults* faults = nullptr;
    std::set<uintptr_t> clients;
    uintptr_t next_client = 0x1000;
};

service& the_service()
{
    // Created on first use, which C++ makes thread-safe, and not deleted, so calls made while
    // static objects are being destroyed still find it.
    static service* s = new service;
    return *s;
}

using guard = std::lock_guard<std::mutex>;

// One call on the service: this process's lock, then the machine root's
// state loaded, written back at the end.
struct session {
    // The members' order is the locking order: the mutex is taken before the state is loaded, and
    // as destruction runs backwards, the state is written before the mutex is released. Swapping
    // them would let two threads touch s.state at once.
    explicit session(service& s) : lock(s.lock), store(s.state) {}
    guard lock;
    stored_state store;
};

// The fault of this call, if any; else the common checks of a call on a
// client handle. Called under the lock.
uint32_t check(service& s, call c, client_handle client, reason* failure, hosted_network_opcode opcode = opcode_enable)
{
    reason r = reason_success;
    if (s.faults) {
        // An injected fault comes before the real checks, so a test can make a call fail whatever
        // its handle or the service's state. on_call runs with the mutex held, so it must not call
        // back into this API.
        if (const uint32_t e = s.faults->on_call(c, opcode, r)) {
            if (failure) *failure = r;
            return e;
        }
    }
    if (failure) *failure = reason_success;
    // Opening is exempt because there is no handle yet. The handle is checked before the running
    // flag, so an unknown handle gives error_invalid_handle even when the service is stopped.
    if (c != call::open_handle && !s.clients.count(reinterpret_cast<uintptr_t>(client))) return error_invalid_handle;
    if (!s.state.running) {
        if (failure) *failure = reason_service_unavailable;
        return error_service_not_active;
    }
    return error_success;
}

// Works the state out at the time of asking; no timer moves the network from idle to active. A
// missing adapter support outweighs the other flags.
int32_t current_state(const service_state& st)
{
    if (!st.supported) return state_unavailable;
    if (!st.started || st.never_active) return state_idle;
    // Started at tick 1000 with activation_ms 500, the network is idle at 1499 and active from
    // 1500 on.
    return win::get_tick_count64() - st.started_at_ms >= st.activation_ms ? state_active : state_idle;
}

template <typename T>
T* system_copy(const T& value)
{
    // Freed by the caller with wlan_free_memory.
    auto* p = static_cast<T*>(std::malloc(sizeof(T)));
    // A failed allocation is passed on as null, which the callers turn into their out-of-memory
    // error.
    if (p) std::memcpy(p, &value, sizeof(T));
    return p;
}

}  // namespace

// Opens a session without running check, so it works on a stopped service and without a handle. f
// must not call this API or with_service again: the mutex is not recursive and the thread would
// wait for itself.
void with_service(const std::function<void(service_state&)>& f)
{
    service& s = the_service();
    session g(s);
    f(s.state);
}

void reset_service()
{
    service& s = the_service();
    // Takes the mutex without a session: the record is to be deleted, and a session would load it
    // and write one back. The faults and next_client stay, so handles given out earlier are not
    // handed out again.
    guard g(s.lock);
    forget_stored_state();
    s.state = service_state();
    s.clients.clear();
}

void set_service_faults(service_faults* faults)
{
    service& s = the_service();
    guard g(s.lock);   // the faults are this process's own
    s.faults = faults;
}

uint32_t wlan_open_handle(uint32_t client_version, void*, uint32_t* negotiated_version, client_handle* client)
{
    // Bad arguments are turned away before the session, so they neither wait for the lock nor
    // reach the faults.
    if (!client || !negotiated_version || client_version < 1 || client_version > 2) return error_invalid_parameter;
    service& s = the_service();
    session g(s);
    if (const uint32_t e = check(s, call::open_handle, nullptr, nullptr)) return e;
    // The handle is a number made to look like a pointer and is not dereferenced; being in clients
    // is what makes it valid. Counting starts at 0x1000, so the first handle is not null.
    const uintptr_t h = s.next_client++;
    s.clients.insert(h);
    ++s.state.open_handles;
    *negotiated_version = 2;
    *client = reinterpret_cast<client_handle>(h);
    return error_success;
}

uint32_t wlan_close_handle(client_handle client, void*)
{
    service& s = the_service();
    session g(s);
    // erase returns how many it removed, so closing a handle twice fails the second time and the
    // count is lowered once. check is not run, so a handle can be closed while the service is
    // stopped.
    if (!s.clients.erase(reinterpret_cast<uintptr_t>(client))) return error_invalid_handle;
    --s.state.open_handles;
    return error_success;
}

uint32_t wlan_hosted_network_init_settings(client_handle client, reason* failure, void*)
{
    service& s = the_service();
    session g(s);
    if (const uint32_t e = check(s, call::init_settings, client, failure)) return e;
    // Settings never made get the service's defaults, which it keeps.
    if (!s.state.configured) {
        // The key and the enable property are left alone, so a start still needs both to be set.
        s.state.ssid = "hosted";
        s.state.max_peers = 100;
        s.state.configured = true;
    }
    return error_success;
}

uint32_t wlan_hosted_network_query_status(client_handle client, hosted_network_status** status, void*)
{
    if (!status) return error_invalid_parameter;
    *status = nullptr;
    service& s = the_service();
    session g(s);
    if (const uint32_t e = check(s, call::query_status, client, nullptr)) return e;
    hosted_network_status out{};
    // The state is computed from the stored start time, so two queries with no call between them
    // can differ.
    out.state = current_state(s.state);
    out.number_of_peers = 0;
    *status = system_copy(out);
    return *status ? error_success : error_not_enough_memory;
}

void wlan_free_memory(void* memory)
{
    // Pairs with the malloc in system_copy and the calloc in the list and query calls; a null
    // pointer is fine for free.
    std::free(memory);
}

uint32_t wlan_hosted_network_query_property(client_handle client, hosted_network_opcode opcode, uint32_t* data_size,
                                            void** data, value_type* type, void*)
{
    if (!data_size || !data || !type) return error_invalid_parameter;
    *data = nullptr;
    *data_size = 0;
    service& s = the_service();
    session g(s);
    if (const uint32_t e = check(s, call::query_property, client, nullptr, opcode)) return e;
    *type = value_type_set_by_user;
    if (opcode == opcode_enable) {
        // Widened to four bytes, since that is the size reported to the caller and the size
        // set_property takes.
        const uint32_t on = s.state.enabled ? 1 : 0;
        *data = system_copy(on);
        *data_size = 4;
    } else if (opcode == opcode_connection_settings) {
        if (!s.state.configured) return error_bad_configuration;
        connection_settings c{};
        c.ssid.length = uint32_t(s.state.ssid.size());
        // Relies on the SSID having at most 32 bytes, which set_property enforces; code that sets
        // the state directly has to keep to it.
        std::memcpy(c.ssid.ssid, s.state.ssid.data(), s.state.ssid.size());
        c.max_number_of_peers = s.state.max_peers;
        *data = system_copy(c);
        *data_size = sizeof c;
    } else {
        return error_invalid_parameter;
    }
    // Reached by the two known opcodes, where null can mean nothing but a failed copy.
    return *data ? error_success : error_outofmemory;
}

uint32_t wlan_hosted_network_set_property(client_handle client, hosted_network_opcode opcode, uint32_t data_size,
                                          void* data, reason* failure, void*)
{
    service& s = the_service();
    session g(s);
    if (const uint32_t e = check(s, call::set_property, client, failure, opcode)) return e;
    if (!data) return error_invalid_parameter;
    if (opcode == opcode_enable && data_size == 4) {
        uint32_t on;
        // Copied out byte by byte because the caller's buffer need not be aligned for the type.
        std::memcpy(&on, data, 4);
        s.state.enabled = on != 0;
        // Disabling also stops the network; enabling it again does not restart it.
        if (!s.state.enabled) s.state.started = false;
        return error_success;
    }
    if (opcode == opcode_connection_settings && data_size == sizeof(connection_settings)) {
        connection_settings c;
        std::memcpy(&c, data, sizeof c);
        // A length of 32 passes and 33 does not. The check comes before the assign, which would
        // read past the SSID array with a larger length, and nothing is stored when it fails.
        if (c.ssid.length > 32 || c.max_number_of_peers == 0) {
            if (failure) *failure = reason_bad_parameters;
            return error_invalid_parameter;
        }
        s.state.ssid.assign(reinterpret_cast<const char*>(c.ssid.ssid), c.ssid.length);
        s.state.max_peers = c.max_number_of_peers;
        s.state.configured = true;
        return error_success;
    }
    // An unknown opcode ends here, and so does a known one whose data_size is not exactly its
    // record's size.
    if (failure) *failure = reason_bad_parameters;
    return error_invalid_parameter;
}

uint32_t wlan_hosted_network_force_start(client_handle client, reason* failure, void*)
{
    service& s = the_service();
    session g(s);
    if (const uint32_t e = check(s, call::force_start, client, failure)) return e;
    if (!s.state.supported) {
        if (failure) *failure = reason_interface_unavailable;
        return error_invalid_state;
    }
    // The network needs the enable property, connection settings (from set_property or
    // init_settings) and a key; the missing one is not told apart in the reason.
    if (!s.state.enabled || !s.state.configured || s.state.key.empty()) {
        if (failure) *failure = reason_bad_parameters;
        return error_invalid_state;
    }
    // Starting a network that already runs keeps its first start time, so an active network does
    // not fall back to idle. The call still succeeds and is counted in starts.
    if (!s.state.started) s.state.started_at_ms = win::get_tick_count64();
    s.state.started = true;
    ++s.state.starts;
    return error_success;
}

uint32_t wlan_hosted_network_force_stop(client_handle client, reason* failure, void*)
{
    service& s = the_service();
    session g(s);
    if (const uint32_t e = check(s, call::force_stop, client, failure)) return e;
    // Stopping a network that is not started succeeds too; the settings and the key stay for the
    // next start.
    s.state.started = false;
    return error_success;
}

uint32_t wlan_hosted_network_start_using(client_handle client, reason* failure, void* reserved)
{
    // Takes no session of its own, since the forwarded call opens one and the mutex cannot be
    // taken twice.
    return wlan_hosted_network_force_start(client, failure, reserved);
}

uint32_t wlan_hosted_network_set_secondary_key(client_handle client, uint32_t key_length, uint8_t* key,
                                               bool is_pass_phrase, bool, reason* failure, void*)
{
    service& s = the_service();
    session g(s);
    if (const uint32_t e = check(s, call::set_secondary_key, client, failure)) return e;
    // A pass phrase is 8 to 63 characters with its NUL counted in the length.
    if (!key || (is_pass_phrase && (key_length < 9 || key_length > 64 || key[key_length - 1] != 0))) {
        if (failure) *failure = reason_bad_parameters;
        return error_invalid_parameter;
    }
    // Assigned by length, so zero bytes inside a binary key are kept, as is a pass phrase's
    // closing NUL.
    s.state.key.assign(reinterpret_cast<const char*>(key), key_length);
    s.state.key_is_pass_phrase = is_pass_phrase;
    return error_success;
}

uint32_t wlan_register_notification(client_handle client, uint32_t, bool, void*, void*, void*,
                                    uint32_t* previous_sources)
{
    service& s = the_service();
    session g(s);
    if (previous_sources) *previous_sources = 0;
    return s.clients.count(reinterpret_cast<uintptr_t>(client)) ? error_success : error_invalid_handle;
}

uint32_t wlan_enum_interfaces(client_handle client, void*, void** list)
{
    if (!list) return error_invalid_parameter;
    *list = nullptr;
    service& s = the_service();
    session g(s);
    reason r = reason_success;
    if (s.faults)
        if (const uint32_t e = s.faults->on_call(call::enum_interfaces, opcode_enable, r)) return e;
    if (!s.clients.count(reinterpret_cast<uintptr_t>(client))) return error_invalid_handle;
    const size_t n = s.state.interfaces.size();
    // Room for at least one item is kept, so the block covers the declared struct: 8 + 532 = 540
    // bytes for none or one, 1072 for two.
    const size_t size = offsetof(interface_info_list, info) + std::max<size_t>(n, 1) * sizeof(interface_info);
    auto* out = static_cast<interface_info_list*>(std::calloc(1, size));
    if (!out) return error_not_enough_memory;
    out->number_of_items = uint32_t(n);
    // calloc zeroed the index word, and the items are copied, so the list stays usable after the
    // lock is gone.
    for (size_t i = 0; i < n; ++i) out->info[i] = s.state.interfaces[i].info;
    *list = out;
    return error_success;
}

namespace {

// The interface of a client call, or null with the call's error.
sim_interface* find_interface(service& s, client_handle client, const guid* interface_guid, uint32_t& error)
{
    // check comes first, so a fault or a bad handle is reported ahead of a missing id. The pointer
    // returned points into s.state.interfaces and holds only while the caller's session lasts.
    error = check(s, call::interface_call, client, nullptr);
    if (error) return nullptr;
    if (!interface_guid) {
        error = error_invalid_parameter;
        return nullptr;
    }
    // Comparing raw bytes works because guid has no padding: 4 + 2 + 2 + 8 = 16.
    for (sim_interface& i : s.state.interfaces)
        if (std::memcmp(&i.info.interface_guid, interface_guid, sizeof(guid)) == 0) return &i;
    error = error_not_found;
    return nullptr;
}

// A list record of the WLAN API: two 32-bit words, then the items from offset
// first; freed with wlan_free_memory.
template <typename L, typename T>
L* system_list(const std::vector<T>& items, size_t first, uint32_t header0, uint32_t header1)
{
    // first is the offset of the item array in L, and T has to be that array's element type. An
    // empty list still gets zeroed room for one item.
    const size_t size = first + std::max<size_t>(items.size(), 1) * sizeof(T);
    auto* p = static_cast<uint8_t*>(std::calloc(1, size));
    if (!p) return nullptr;
    // What the two words mean is the caller's choice: the BSS list passes its total bytes and then
    // its count, the available-network list its count and then 0.
    std::memcpy(p, &header0, 4);
    std::memcpy(p + 4, &header1, 4);
    if (!items.empty()) std::memcpy(p + first, items.data(), items.size() * sizeof(T));
    return reinterpret_cast<L*>(p);
}

// A client call on one interface: the out pointer cleared, the interface
// found under the service's lock, then its answer.
template <typename T, typename F>
uint32_t on_interface(client_handle client, const guid* interface_guid, T** out, F&& answer)
{
    // The out pointer is cleared before anything can fail, so the caller finds null after an error
    // past this point.
    if (!out) return error_invalid_parameter;
    *out = nullptr;
    service& s = the_service();
    session g(s);
    uint32_t e;
    sim_interface* i = find_interface(s, client, interface_guid, e);
    // answer runs while the session is alive, so it may read the interface but must copy what it
    // hands out. e has been set when no interface was found.
    return i ? answer(*i) : e;
}

}  // namespace

uint32_t wlan_get_interface_capability(client_handle client, const guid* interface_guid, void*,
                                       interface_capability** capability)
{
    return on_interface(client, interface_guid, capability, [&](sim_interface& i) {
        // The flag lets a test make this one query fail while the interface is still listed.
        if (i.capability_fails) return error_not_found;
        *capability = system_copy(i.capability);
        return *capability ? error_success : error_not_enough_memory;
    });
}

uint32_t wlan_query_interface(client_handle client, const guid* interface_guid, uint32_t opcode, void*,
                              uint32_t* data_size, void** data, int32_t* value_type)
{
    // Checked here because on_interface knows of the data pointer alone; the size is zeroed so
    // that a failed call reports no bytes.
    if (!data_size) return error_invalid_parameter;
    *data_size = 0;
    return on_interface(client, interface_guid, data, [&](sim_interface& i) {
        const auto it = i.queries.find(opcode);
        if (it == i.queries.end()) return error_not_found;
        // At least one byte is allocated, since calloc may return null for a size of 0 and that
        // would look like a lack of memory. An empty answer thus gives a non-null pointer and a
        // size of 0.
        void* p = std::calloc(1, std::max<size_t>(it->second.size(), 1));
        if (!p) return error_not_enough_memory;
        if (!it->second.empty()) std::memcpy(p, it->second.data(), it->second.size());
        *data = p;
        *data_size = uint32_t(it->second.size());
        if (value_type) *value_type = 0;
        return error_success;
    });
}

uint32_t wlan_get_network_bss_list(client_handle client, const guid* interface_guid, const dot11_ssid*, int32_t,
                                   int32_t, void*, bss_list** list)
{
    return on_interface(client, interface_guid, list, [&](sim_interface& i) {
        if (i.bss_list_fails) return error_not_found;
        // Counts the entries really present: 8 for an empty list, although the block has room for
        // one, and 8 + 2 * 360 = 728 for two.
        const uint32_t total = uint32_t(offsetof(bss_list, entries) + i.bss.size() * sizeof(bss_entry));
        *list = system_list<bss_list>(i.bss, offsetof(bss_list, entries), total, uint32_t(i.bss.size()));
        return *list ? error_success : error_not_enough_memory;
    });
}

uint32_t wlan_get_available_network_list(client_handle client, const guid* interface_guid, uint32_t, void*,
                                         available_network_list** list)
{
    return on_interface(client, interface_guid, list, [&](sim_interface& i) {
        // A failing list is told apart from an empty one, which succeeds with a count of 0.
        if (i.available_list_fails) return error_not_found;
        *list = system_list<available_network_list>(i.available, offsetof(available_network_list, network),
                                                     uint32_t(i.available.size()), 0);
        return *list ? error_success : error_not_enough_memory;
    });
}

void add_wlanapi_library()
{
    // The function's type is lost in the void pointer, so whoever looks an export up must cast it
    // back to the exact signature; the header's _fn aliases take theirs from the declarations.
    auto entry = [](const char* name, auto* function) {
        return win::virtual_export{name, reinterpret_cast<void*>(function)};
    };
    win::add_virtual_library(win::system_library_path(u"wlanapi.dll"),
                             {entry("WlanOpenHandle", &wlan_open_handle), entry("WlanCloseHandle", &wlan_close_handle),
                              entry("WlanHostedNetworkInitSettings", &wlan_hosted_network_init_settings),
                              entry("WlanHostedNetworkQueryStatus", &wlan_hosted_network_query_status),
                              entry("WlanFreeMemory", &wlan_free_memory),
                              entry("WlanHostedNetworkQueryProperty", &wlan_hosted_network_query_property),
                              entry("WlanHostedNetworkSetProperty", &wlan_hosted_network_set_property),
                              entry("WlanHostedNetworkForceStart", &wlan_hosted_network_force_start),
                              entry("WlanHostedNetworkForceStop", &wlan_hosted_network_force_stop),
                              entry("WlanHostedNetworkStartUsing", &wlan_hosted_network_start_using),
                              entry("WlanHostedNetworkSetSecondaryKey", &wlan_hosted_network_set_secondary_key),
                              entry("WlanRegisterNotification", &wlan_register_notification),
                              entry("WlanEnumInterfaces", &wlan_enum_interfaces),
                              entry("WlanGetInterfaceCapability", &wlan_get_interface_capability),
                              entry("WlanQueryInterface", &wlan_query_interface),
                              entry("WlanGetNetworkBssList", &wlan_get_network_bss_list),
                              entry("WlanGetAvailableNetworkList", &wlan_get_available_network_list)});
}

void remove_wlanapi_library()
{
    // The path is built the same way as in add_wlanapi_library, so that it names the library added
    // there.
    win::remove_virtual_library(win::system_library_path(u"wlanapi.dll"));
}

}  // namespace wlan
