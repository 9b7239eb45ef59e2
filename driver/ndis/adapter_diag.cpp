// adapter_diag.cpp: the adapter key/text maps and their merge, the texts of
// an adapter's task offloads, and the listing of its filter stack with each
// filter's component id from the registry.
#include "driver/ndis/adapter_diag.h"

#include <cstring>
#include <vector>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/registry/reg_key.h"
#include "common/sysinfo/os_info.h"
#include "common/trace/tracer.h"
#include "driver/ndis/ndis_connection.h"
#include "platform/nt/registry.h"

namespace {

// Turns what NDIS and the registry say about an adapter into text, for the trace and for the
// adapter's own maps. offload_print formats the offloads without a lock and hands them to
// adapter_info_merge, which stores them under adapter_lock; offload_trace runs that first and then
// reads the stored lines back. filter_stack_text stays apart from the maps: it returns its text
// and uses the adapter pointer just to print it. The spin lock does not nest, so a caller of the
// merge or offload functions must not already hold adapter_lock.
class adapter_locked {
public:
    explicit adapter_locked(ndis_connection* a) { nt::acquire_in_stack_queued_spin_lock(&a->adapter_lock, &h); }
    ~adapter_locked() { nt::release_in_stack_queued_spin_lock(&h); }
    adapter_locked(const adapter_locked&) = delete;
    adapter_locked& operator=(const adapter_locked&) = delete;

private:
    // The lock's queue links to this entry while the lock is held, so it has to stay at one
    // address until the destructor releases it.
    nt::lock_queue_handle h;
};

// The counted length may take in a terminator; trailing NULs are cut so that they don't land in
// the middle of a listing. NULs inside the text stay.
std::u16string counted_text(const nt::unicode_string& s)
{
    std::u16string t(nt::view_of(&s));
    while (!t.empty() && t.back() == u'\0')
        t.pop_back();
    return t;
}

std::u16string component_id(const std::u16string& instance)
{
    if (instance.size() != 82 || instance[39] != u'{' || instance[76] != u'}')
        return u"???";
    std::u16string path =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Network\\{4d36e974-e325-11ce-bfc1-08002be10318}\\" +
        instance.substr(39, 38);
    cl::reg_key key;
    std::u16string id;
    if (!cl::reg_key_open_wstring(key, path, nullptr, nt::key_read) ||
        !cl::reg_key_query_string(key, u"ComponentId", id))
        return u"???";
    return id;
}

}  // namespace

// Keys that source lacks keep their old text, so a caller can refresh a few entries. The index is
// not checked: which must be 0 or 1.
void adapter_info_merge(ndis_connection* adapter, int which, const adapter_text_map& source)
{
    adapter_locked g(adapter);
    for (const auto& [key, text] : source)
        adapter->info_maps[which][key] = text;
}

// A value other than offload_supported counts as absent, so rx supported with tx unsupported gives
// "rx".
const char* offload_direction(uint32_t rx, uint32_t tx)
{
    bool r = rx == ndis::offload_supported, t = tx == ndis::offload_supported;
    return r && t ? "on" : r ? "rx" : t ? "tx" : "off";
}

// The version is compared as one number: 601 fails, 602 passes. The RSC part of the offload
// structure arrived with Windows 8, so offload_print reads it only behind this test.
bool offload_rsc_known() { return cl::os_record().version >= 602; }

void offload_print(ndis_connection* adapter, const ndis::offload& o)
{
    const auto& c = o.checksum;
    // Each key starts with "Offload ", the prefix by which offload_trace finds these entries
    // again; a new key needs it too.
    adapter_text_map m;
    m["Offload Header"] = cl::format(u"type=%?, rev=%?, size=%?/%?", o.header.type, o.header.revision,
                                     o.header.size, 156);
    m["Offload Encapsulation"] =
        cl::format(u"rx=%?, tx=%?", c.ipv4_receive.encapsulation, c.ipv4_transmit.encapsulation);
    m["Offload Checksum IPv4"] = cl::format(
        u"IPopt=%?, TCPopt=%?, TCPchk=%?, UDPchk=%?, IPchk=%?",
        offload_direction(c.ipv4_receive.ip_options_supported, c.ipv4_transmit.ip_options_supported),
        offload_direction(c.ipv4_receive.tcp_options_supported, c.ipv4_transmit.tcp_options_supported),
        offload_direction(c.ipv4_receive.tcp_checksum, c.ipv4_transmit.tcp_checksum),
        offload_direction(c.ipv4_receive.udp_checksum, c.ipv4_transmit.udp_checksum),
        offload_direction(c.ipv4_receive.ip_checksum, c.ipv4_transmit.ip_checksum));
    m["Offload Checksum IPv6"] = cl::format(
        u"exthdr=%?, TCPopt=%?, TCPchk=%?, UDPchk=%?",
        offload_direction(c.ipv6_receive.ip_extension_headers_supported,
                          c.ipv6_transmit.ip_extension_headers_supported),
        offload_direction(c.ipv6_receive.tcp_options_supported, c.ipv6_transmit.tcp_options_supported),
        offload_direction(c.ipv6_receive.tcp_checksum, c.ipv6_transmit.tcp_checksum),
        offload_direction(c.ipv6_receive.udp_checksum, c.ipv6_transmit.udp_checksum));
    m["Offload LSOv1"] = cl::format(u"maxoffload=%?, minsegcnt=%?, IPopt=%?, TCPopt=%?",
                                    o.lso_v1.ipv4.max_offload_size, o.lso_v1.ipv4.min_segment_count,
                                    o.lso_v1.ipv4.ip_options, o.lso_v1.ipv4.tcp_options);
    m["Offload LSOv2 IPv4"] =
        cl::format(u"maxoffload=%?, minsegcnt=%?", o.lso_v2.ipv4.max_offload_size, o.lso_v2.ipv4.min_segment_count);
    m["Offload LSOv2 IPv6"] =
        cl::format(u"maxoffload=%?, minsegcnt=%?, exthdr=%?, TCPopt=%?", o.lso_v2.ipv6.max_offload_size,
                   o.lso_v2.ipv6.min_segment_count, o.lso_v2.ipv6.ip_extension_headers_supported,
                   o.lso_v2.ipv6.tcp_options_supported);
    if (offload_rsc_known())
        m["Offload RSC"] = cl::format(u"IPv4=%?, IPv6=%?", o.rsc.ipv4.enabled, o.rsc.ipv6.enabled);
    adapter_info_merge(adapter, 0, m);
}

void offload_trace(ndis_connection* adapter, const ndis::offload& o, const char* caller)
{
    offload_print(adapter, o);
    cl::trace_format(&cl::msg_tracer, "Offload %? %p:\n", caller, static_cast<void*>(adapter));
    std::vector<std::u16string> lines;
    {
        // The lines are copied under the lock and traced after its release, which keeps the time
        // spent at raised IRQL short. They come out in key order, not in the order offload_print
        // sets them.
        adapter_locked g(adapter);
        for (const auto& [key, text] : adapter->info_maps[0])
            if (key.rfind("Offload ", 0) == 0)
                lines.push_back(u"   " + std::u16string(key.begin(), key.end()) + u": " + text + u"\n");
    }
    for (const std::u16string& l : lines)
        trace_wide(l);
}

std::u16string filter_stack_text(ndis::handle filter_handle, ndis_connection* adapter)
{
    uint32_t needed = 0, written = 0;
    // A call with no buffer asks for the size; "too short" is the one useful answer, and anything
    // else ends with an empty text.
    ndis::status st = ndis::enumerate_filter_modules(filter_handle, nullptr, 0, &needed, &written);
    if (st != ndis::status_buffer_too_short)
        return {};
    std::vector<uint64_t> buffer;   // 8-byte aligned for the records
    uint32_t tried = 0;
    while (st == ndis::status_buffer_too_short) {
        // The stack can grow between two calls, so the size is tried again, but only while it
        // rises. Without this test, a repeated equal size would loop forever.
        if (needed <= tried)
            return {};
        tried = needed;
        // Rounds up to whole 8-byte units: 20 bytes needed give 3 units, though the call is still
        // told 20.
        buffer.assign((needed + 7) / 8, 0);
        st = ndis::enumerate_filter_modules(filter_handle, buffer.data(), needed, &needed, &written);
    }
    if (!ndis::success(st) || tried < sizeof(ndis::enum_filters))
        return {};
    const uint8_t* base = reinterpret_cast<const uint8_t*>(buffer.data());
    const auto* list = reinterpret_cast<const ndis::enum_filters*>(base);
    std::u16string text = cl::format(u"NDIS driver stack has %? filters for %p:\n", list->number_of_filters,
                                     static_cast<void*>(adapter));
    for (uint32_t i = 0; i < list->number_of_filters; ++i) {
        size_t at = list->offset_first_filter + size_t(i) * sizeof(ndis::filter_interface);
        // Records are read only while they fit entirely in the buffer. The heading prints the
        // count NDIS gave, so it can exceed the number of filters listed.
        if (at + sizeof(ndis::filter_interface) > tried)
            break;
        const auto* f = reinterpret_cast<const ndis::filter_interface*>(base + at);
        std::u16string flags;
        static const char16_t* const flag_words[] = {u"filter_intermediate_driver", u"filter_driver",
                                                     u"send_bypass", u"receive_bypass"};
        // Flags 0x5 has bits 0 and 2 set and names filter_intermediate_driver and send_bypass.
        // Higher bits have no word and show just in the hex value appended below.
        for (uint32_t b = 0; b < 4; ++b)
            if (f->flags & (1u << b))
                flags += std::u16string(flag_words[b]) + u" ";
        flags += cl::format(u"(%#x)", f->flags);
        std::u16string type = f->filter_type == 1   ? u"monitoring"
                              : f->filter_type == 2 ? u"modifying"
                                                    : cl::format(u"%#x", f->filter_type);
        std::u16string run = f->filter_run_type == 1   ? u"mandatory"
                             : f->filter_run_type == 2 ? u"optional"
                                                       : cl::format(u"%#x", f->filter_run_type);
        std::u16string instance = counted_text(f->filter_instance_name);
        text += cl::format(u"   class: %?\n      name: %?\n      component_id: %?\n      flags: %?\n      type: "
                           u"%?\n      runtype: %?\n",
                           counted_text(f->filter_class), instance, component_id(instance), flags, type, run);
    }
    return text;
}

void trace_wide(const std::u16string& text) { cl::trace_msg_w(text); }
