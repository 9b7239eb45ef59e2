// adapter_info_text.cpp: the adapter information listing, one adapter's
// object with its ports and WWAN map, and a port's object in it.
#include "driver/ndis/adapter_info_text.h"

#include <string_view>

#include "common/format/format.h"
#include "common/json/json.h"
#include "common/trace/tracer.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/port_side.h"
#include "driver/control/shared_stat_info.h"

namespace {

// Builds the adapter listing from the live adapter_list, as JSON or as text. adapter_info_text
// holds the list lock for the whole walk and asks one_dump_adapter_info for each adapter, which
// takes that adapter's lock and writes maps and ports through one cl::jformat. adapter_info_json
// adds a port's object from inside the port callback and reports back through a flag. That flag
// and idle_adapter decide, once the object is built, whether it is dropped. The lock order is
// therefore list first, then adapter.
constexpr std::u16string_view wifi_direct_description = u"Microsoft Wi-Fi Direct Virtual Adapter";

// Copying is deleted because each object stands for one acquisition; a copy's destructor would
// release the lock a second time.
class adapter_locked {
public:
    explicit adapter_locked(ndis_connection* a) { nt::acquire_in_stack_queued_spin_lock(&a->adapter_lock, &h); }
    ~adapter_locked() { nt::release_in_stack_queued_spin_lock(&h); }
    adapter_locked(const adapter_locked&) = delete;
    adapter_locked& operator=(const adapter_locked&) = delete;

private:
    nt::lock_queue_handle h;
};

const char* true_false(bool v)
{
    return v ? "true" : "false";
}

// The bound is tested before the character, so a field filled to the last place without a
// terminator gives max characters and p[max] is not read.
std::u16string text_of(const char16_t* p, size_t max)
{
    size_t n = 0;
    while (n < max && p[n])
        ++n;
    return std::u16string(p, n);
}

// Values other than 1 and 2, negative ones included, read as "ignore".
const char* ts_state_word(int32_t state)
{
    return state == 2 ? "shape" : state == 1 ? "analyze" : "ignore";
}

// Reads the map in place, so the caller holds adapter_lock; pairs come out sorted by key.
void map_pairs(cl::jformat& j, const std::map<std::string, std::u16string>& map)
{
    for (const auto& [key, text] : map)
        j.add(cl::jnv(key, text)).add(cl::jnewline);
}

// An adapter nobody uses: no MAC, or the virtual adapter of Wi-Fi Direct.
bool idle_adapter(const std::map<std::string, std::u16string>& info)
{
    // A missing MAC entry does not make the adapter idle; the description decides then. The text
    // compared has the colon-separated form FilterAttach stores.
    const auto mac = info.find("MAC");
    if (mac != info.end() && mac->second == u"00:00:00:00:00:00")
        return true;
    const auto description = info.find("Miniport Description");
    // A prefix test, so further instances with a suffix such as " #2" match too.
    return description != info.end() && description->second.starts_with(wifi_direct_description);
}

}  // namespace

// Writes a complete object into the open "Connections" array, so it can run once per port. The
// flag is set and not cleared, which tells the caller whether at least one port was written.
void adapter_info_json(cl::jformat& j, bool& written, const stat_info& r)
{
    const std::string routed = true_false(r.is_routed);
    const std::string state = ts_state_word(r.ts_state);
    // Hex like the adapter map's own "Ifindex", so the two can be matched: 17 shows as 0x11.
    const std::string ifindex = cl::format("%#x", r.ifindex);
    const std::string ipv6 = true_false(r.is_ipv6);
    const std::u16string conn_name = text_of(r.conn_name, 256);
    const uint32_t medium = r.router_medium;
    const std::string link_up = true_false(r.router_link_up);
    j.add(cl::jbrace_open)
        .add(cl::jnv("Routed", routed))
        .add(cl::jnewline)
        .add(cl::jnv("Traffic Shaping", state))
        .add(cl::jnewline)
        .add(cl::jnv("Ifindex", ifindex))
        .add(cl::jnewline)
        .add(cl::jnv("IPv6", ipv6))
        .add(cl::jnewline);
    if (r.is_ipv6)
        j.add(cl::jnv("IP Addr", r.ip_addr_v6))
            .add(cl::jnewline)
            .add(cl::jnv("Prefix Length", r.prefix_len))
            .add(cl::jnewline)
            .add(cl::jnv("Router MAC", r.router_mac_v6))
            .add(cl::jnewline)
            .add(cl::jnv("Router IP", r.router_ip_v6))
            .add(cl::jnewline);
    else
        j.add(cl::jnv("IP Addr", r.ip_addr))
            .add(cl::jnewline)
            .add(cl::jnv("Subnet Mask", r.subnet_mask))
            .add(cl::jnewline)
            .add(cl::jnv("Router MAC", r.router_mac))
            .add(cl::jnewline)
            .add(cl::jnv("Router IP", r.router_ip))
            .add(cl::jnewline);
    j.add(cl::jnv("Conn Name", conn_name))
        .add(cl::jnewline)
        .add(cl::jnv("UPnP Medium", medium))
        .add(cl::jnewline)
        .add(cl::jnv("UPnP link up", link_up))
        .add(cl::jnewline)
        .add(cl::jbrace_close);
    written = true;
}

std::string one_dump_adapter_info(ndis_connection* adapter, bool json, bool inuse)
{
    cl::jformat j(json);
    bool port_written = false;
    bool idle = false;
    {
        // Held while the ports are asked too, so that the listing shows
        // one state of the adapter.
        adapter_locked g(adapter);
        const auto& info = adapter->info_maps[0];
        const auto& wwan = adapter->info_maps[1];
        j.add(cl::jbrace_open);
        map_pairs(j, info);
        j.add(cl::jarray_open("Connections"));
        // A connection may come without shared statistics; it is skipped and does not count as a
        // port.
        clients_for_connection(adapter, [&](cl::old_connection*, shared_stat_info* s) {
            if (s)
                adapter_info_json(j, port_written, *s->record);
        });
        j.add(cl::jbracket_close);
        // JSON gets the WWAN object even when it is empty, while the text form leaves out a
        // heading with nothing under it.
        if (adapter->is_mobile_broadband && (json || !wwan.empty())) {
            j.add(cl::jobject_open("WWAN"));
            map_pairs(j, wwan);
            j.add(cl::jbrace_close);
        }
        j.add(cl::jbrace_close);
        // Worked out before the guard ends, since info refers to the live map. It comes after the
        // port walk because one written port is enough to make the adapter count as used.
        idle = !port_written && idle_adapter(info);
    }
    if (idle && inuse)
        return {};
    return j.str();
}

void adapter_info_text(cl::tracer* out, bool json, bool inuse)
{
    std::string text;
    // Adapters leave the list under this lock, so the pointers stay valid during the walk.
    adapter_list_lock();
    uint32_t number = 0;
    bool first = true;
    for (ndis_connection* adapter : adapter_list) {
        // Counted before the skip, so numbers keep the place in the list: if the second of three
        // adapters is left out, the text shows Adapter 0 and Adapter 2.
        const uint32_t n = number++;
        const std::string one = one_dump_adapter_info(adapter, json, inuse);
        if (one.empty())
            continue;
        if (json) {
            // first changes only after an adapter was written, so skipped ones leave no stray
            // comma.
            if (!first)
                text += ",";
            text += one;
        } else {
            cl::format_append(text, "Adapter %?\n", n);
            text += one;
            text += "\n";
        }
        first = false;
    }
    // With no adapter to show, this still gives a valid empty array, "[]".
    if (json)
        text = "[" + text + "]";
    cl::trace_write(out, text);
    adapter_list_unlock();
}
