// filter_attach.cpp: the control callbacks of a filter module: attach with
// the adapter connection it creates, restart, pause, detach, the options
// and PnP callbacks, and the `dont_load` boot guard around attach and
// detach.
#include <atomic>
#include <cstring>
#include <string>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "driver/common/kfile.h"
#include "driver/ndis/adapter_diag.h"
#include "driver/control/driver_statics.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/oid_names.h"

namespace {

// The made-up MAC of mobile-broadband adapters: "KvLn" and a counter.
std::atomic<uint32_t> mobile_broadband_count{0};

// NDIS hands each callback the context that FilterAttach set with f_set_attributes, which is the
// connection itself. It is valid until FilterDetach deletes it.
ndis_connection* connection_of(ndis::handle module) { return static_cast<ndis_connection*>(module); }

// A terminator counted in the length would become part of the map's text, so five letters and a
// NUL are stored as five characters. An empty name stays empty.
std::u16string counted_text(const nt::unicode_string& s)
{
    std::u16string t(nt::view_of(&s));
    while (!t.empty() && t.back() == u'\0')
        t.pop_back();
    return t;
}

uint32_t query_u32(ndis_connection* c, uint32_t oid)
{
    uint32_t v = 0;
    // A failed request may have written part of v, so it is reset. The listing thus shows 0 both
    // for a failure and for a real 0.
    if (!ndis::success(oid_request(c, true, oid, &v, 4u, static_cast<uint32_t*>(nullptr))))
        v = 0;
    return v;
}

// Asks the miniport for its list of OIDs: a probe for the size, then the
// list; every entry goes into supported_oids.
void learn_supported_oids(ndis_connection* c, std::u16string& text)
{
    uint32_t size = 0;
    // The status is ignored because a request with no buffer is expected to fail; size is what
    // matters, and 0 skips the second request.
    oid_request(c, true, 0x00010101u, nullptr, 0u, &size);
    // Cut to whole 4-byte entries: 403 becomes 400, room for 100 OIDs.
    size &= ~3u;
    if (size) {
        std::vector<uint32_t> list(size / 4);
        uint32_t written = 0;
        if (ndis::success(oid_request(c, true, 0x00010101u, list.data(), size, &written))) {
            // The second answer may be shorter than the probe said, so only the entries written
            // are kept; otherwise zeros from the vector would enter the set. The minimum stops a
            // larger byte count from growing the list.
            list.resize(std::min<size_t>(list.size(), written / 4));
            c->supported_oids.insert(list.begin(), list.end());
        }
    }
    if (func_trace_level() > 1) {
        text += u"supported OIDs:\n";
        for (uint32_t oid : c->supported_oids)
            text += cl::format(u"%?\n", oid_name(oid));
    }
}

}  // namespace

// FilterAttach writes 2 and FilterDetach 3 on entry, and both write 0 when done, so a value left
// behind shows that one of them did not finish. Without a service path nothing is written.
void dont_load_mark(uint32_t value)
{
    if (std::u16string* key = service_path(); key && !key->empty())
        cl::dont_load_set(key->c_str(), value);
}

// Creates the connection, gives it to NDIS as the module's context, gathers the adapter's data and
// then accepts or refuses the medium. On success the connection lives until FilterDetach; on
// refusal it is deleted here. The report is collected in text and traced once, on either way out.
ndis::status FilterAttach(ndis::handle ndis_filter_handle, ndis::handle, ndis::filter_attach_parameters* p)
{
    std::u16string text = cl::format(u"FilterAttach %p\n", ndis_filter_handle);
    // Written before the real work so that it survives a crash during attach. Each return below
    // must clear it first.
    dont_load_mark(2);
    ndis_connection* c = new ndis_connection(ndis_filter_handle);
    text += cl::format(u"create ndis_connection %p\n", static_cast<void*>(c));

    ndis::filter_attributes attributes;
    attributes.header = {ndis::object_type_filter_attributes, ndis::filter_attributes_revision_1, 8};
    attributes.flags = 0;
    ndis::status st = ndis::f_set_attributes(ndis_filter_handle, c, attributes);
    // Kept apart from st, which the medium check may overwrite; later steps that need the module's
    // context depend on it.
    const bool attributes_set = ndis::success(st);
    if (!attributes_set)
        text += cl::format(u"NdisFSetAttributes failed: %x\n", uint32_t(ndis::value(st)));
    // A module starts paused: ndis_connection::send drops packets until FilterRestart sets the
    // running state.
    c->filter_state = filter_state_paused;

    // The list is requested only if the set already holds the OID that the request itself uses.
    if (attributes_set && c->supported_oids.count(0x00010101))
        learn_supported_oids(c, text);

    std::memcpy(c->mac, p->current_mac_address, 6);
    // The miniport's speeds as it attaches; its link-state indications
    // change them later. A port's chain copies them when it is built.
    if (p->rcv_link_speed != ndis::link_speed_unknown)
        c->link_speed_rx = p->rcv_link_speed;
    if (p->xmit_link_speed != ndis::link_speed_unknown)
        c->link_speed_tx = p->xmit_link_speed;
    c->is_wifi = p->mini_port_physical_medium_type == ndis::physical_medium_native_802_11;

    adapter_text_map map;
    // Made before the switch, so on mobile broadband the map keeps the address NDIS gave while
    // c->mac gets the made-up one.
    std::u16string mac = cl::format(u"%02x:%02x:%02x:%02x:%02x:%02x", c->mac[0], c->mac[1], c->mac[2], c->mac[3],
                                    c->mac[4], c->mac[5]);
    map["MAC"] = mac;
    // The first 8 characters are the first three bytes: 02:11:22:33:44:55 gives 02:11:22.
    map["Vendor"] = mac.substr(0, 8);
    map["Module Name"] = counted_text(p->filter_module_guid_name);
    map["Miniport Name"] = counted_text(p->base_miniport_name);
    map["Miniport Description"] = counted_text(p->base_miniport_instance_name);
    map["Ifindex"] = cl::format(u"%#x", p->base_miniport_if_index);
    map["Medium"] = medium_name(p->mini_port_media_type);
    map["Physical Medium"] = physical_medium_name(p->mini_port_physical_medium_type);
    map["WiFi"] = c->is_wifi ? u"true" : u"false";

    bool medium_ok = true;
    switch (p->mini_port_media_type) {
    case ndis::medium_802_3:
        break;
    case ndis::medium_wan:
        c->is_wan = true;
        map["WAN"] = u"true";
        map["WAN subtype"] = cl::format(u"%?", query_u32(c, 0x04010105));
        break;
    case ndis::medium_wireless_wan: {
        map["Mobile Broadband"] = u"true";
        c->is_mobile_broadband = true;
        // The atomic step gives adapters attaching at the same time different numbers. Two bytes
        // of it are used, low byte first: 258 gives 2 and 1, and the addresses repeat after 65536
        // adapters.
        uint32_t n = mobile_broadband_count.fetch_add(1);
        const uint8_t made_up[6] = {'K', 'v', 'L', 'n', uint8_t(n), uint8_t(n >> 8)};
        std::memcpy(c->mac, made_up, 6);
        // Zeroed first, so places the miniport doesn't fill are printed as 0.
        uint32_t media[32] = {};
        oid_request(c, true, 0x00010103u, media, uint32_t(sizeof media), static_cast<uint32_t*>(nullptr));
        text += u"      media supported:";
        for (uint32_t w : media)
            text += cl::format(u" %?", w);
        text += u"\n";
        break;
    }
    default:
        text += cl::format(u"   Unsupported medium: %?\n", p->mini_port_media_type);
        medium_ok = false;
        // Without this, st would still hold the success of f_set_attributes, and NDIS would keep a
        // module whose connection is deleted below.
        st = ndis::status::invalid_parameter;
        break;
    }

    // This runs for an unsupported medium as well, so the filter stack and the offloads reach the
    // trace before the refusal.
    if (attributes_set) {
        map["MaxFrameSize"] = cl::format(u"%?", query_u32(c, 0x00010111));
        map["VLAN ID"] = cl::format(u"%?", query_u32(c, 0x0001021C));
        text += filter_stack_text(ndis_filter_handle, c);
        if (const ndis::hd_split_config* h = p->hd_split_current_config) {
            map["HD Split Capabilities"] = cl::format(u"%#x", h->hardware_capabilities);
            map["HD Split Current Capabilities"] = cl::format(u"%#x", h->current_capabilities);
            map["HD Split Flags"] = cl::format(u"%#x", h->hd_split_flags);
            map["HD Split Combine Flags"] = cl::format(u"%#x", h->hd_split_combine_flags);
            map["HD Split Backfill Size"] = cl::format(u"%?", h->backfill_size);
            map["HD Split Max Header Size"] = cl::format(u"%?", h->max_header_size);
        }
        adapter_info_merge(c, 0, map);
        if (p->default_offload_configuration)
            offload_trace(c, *p->default_offload_configuration, "FilterAttach");
    }

    // The packet pool is not created yet at this point, so deleting the connection is all there is
    // to undo.
    if (!attributes_set || !medium_ok) {
        text += cl::format(u"bind failed %x\n", uint32_t(ndis::value(st)));
        trace_wide(text);
        delete c;
        // A refusal is an answer, not a crash: the next start of the driver
        // must not be skipped for it.
        dont_load_mark(0);
        return st;
    }
    // Created only for an accepted adapter; FilterDetach frees it.
    nbl_pool_create(c->pool, ndis_filter_handle);
    c->pool.raw_ip_header_len = c->is_mobile_broadband ? 14 : 0;
    text += u"bind success\n";
    trace_wide(text);
    dont_load_mark(0);
    return ndis::status::success;
}

// The layer below may have changed during the pause, so the index and media texts are refreshed;
// the merge leaves the other entries from attach alone. The restart attributes are only traced,
// not altered.
ndis::status FilterRestart(ndis::handle module, ndis::filter_restart_parameters* p)
{
    ndis_connection* c = connection_of(module);
    std::string text = cl::format("FilterRestart %p\n", module);
    bool first = true;
    for (ndis::restart_attribute* a = p->restart_attributes; a; a = a->next) {
        if (first && a->oid == ndis::oid_gen_miniport_restart_attributes)
            cl::format_append(text, "   Restart Attributes (Gen): %?\n", oid_name(a->oid));
        else if (!first)
            cl::format_append(text, "Restart Attributes: %?\n", oid_name(a->oid));
        first = false;
    }
    cl::trace_msg(text);
    adapter_text_map map;
    map["Ifindex"] = cl::format(u"%#x", p->lower_if_index);
    map["Medium"] = medium_name(p->mini_port_media_type);
    map["Physical Medium"] = physical_medium_name(p->mini_port_physical_medium_type);
    adapter_info_merge(c, 0, map);
    // Set last: from here on ndis_connection::send passes packets to NDIS instead of releasing
    // them.
    c->filter_state = filter_state_running;
    return ndis::status::success;
}

// Returning success rather than pending tells NDIS that the pause is complete, so the state must
// be set and the batch flushed before the return.
ndis::status FilterPause(ndis::handle module, ndis::filter_pause_parameters*)
{
    ndis_connection* c = connection_of(module);
    cl::trace_msg_sz("FilterPause\n");
    c->filter_state = filter_state_pausing;
    c->filter_state = filter_state_paused;
    // Completions waiting in a batch go back before NDIS takes the module
    // down; the pause itself does not wait for packets in the chains.
    c->flush_completions();
    return ndis::status::success;
}

// The pool is a member of the connection and so is freed before the delete. The mark is cleared
// last, so that it covers both steps.
void FilterDetach(ndis::handle module)
{
    ndis_connection* c = connection_of(module);
    cl::trace_msg_sz("FilterDetach\n");
    dont_load_mark(3);
    nbl_pool_free(c->pool);
    delete c;
    dont_load_mark(0);
}

// Gives NDIS this module's five data-path handlers, through the handle kept in the connection.
ndis::status FilterSetModuleOptions(ndis::handle module)
{
    ndis_connection* c = connection_of(module);
    cl::trace_msg_sz("FilterSetModuleOptions\n");
    ndis::filter_partial_characteristics h;
    h.header = {ndis::object_type_filter_partial_characteristics, 1, 0};
    h.send_net_buffer_lists = FilterSendNetBufferLists;
    h.send_net_buffer_lists_complete = FilterSendNetBufferListsComplete;
    h.cancel_send_net_buffer_lists = FilterCancelSendNetBufferLists;
    h.receive_net_buffer_lists = FilterReceiveNetBufferLists;
    h.return_net_buffer_lists = FilterReturnNetBufferLists;
    return ndis::set_optional_handlers(c->filter_handle, h);
}

ndis::status FilterRegisterOptions(ndis::handle, ndis::handle)
{
    cl::trace_msg_sz("FilterRegisterOptions\n");
    return ndis::status::success;
}

void FilterDevicePnPEventNotify(ndis::handle module, ndis::net_device_pnp_event* event)
{
    ndis_connection* c = connection_of(module);
    if (func_trace_level() != 0)
        cl::trace_msg_sz("FilterDevicePnPEventNotify\n");
    // Numbers above 6 are only reported; the event is still passed on, as a filter must not
    // swallow it.
    if (event->device_pnp_event > 6)
        cl::trace_format(&cl::msg_tracer, "!unknown PNP event: %?\n", event->device_pnp_event);
    ndis::f_device_pnp_event_notify(c->filter_handle, event);
}

// Returns the answer of the forwarded call, so this filter does not veto an event itself.
ndis::status FilterNetPnPEvent(ndis::handle module, ndis::net_pnp_event_notification* event)
{
    ndis_connection* c = connection_of(module);
    if (func_trace_level() != 0)
        cl::trace_msg_sz("FilterNetPnPEvent\n");
    return ndis::f_net_pnp_event(c->filter_handle, event);
}

// The request is only passed along; packets still in this driver's chains are not searched for
// cancel_id.
void FilterCancelSendNetBufferLists(ndis::handle module, void* cancel_id)
{
    ndis_connection* c = connection_of(module);
    cl::trace_msg_sz("FilterCancelSendNetBufferLists\n");
    ndis::f_cancel_send_net_buffer_lists(c->filter_handle, cancel_id);
}
