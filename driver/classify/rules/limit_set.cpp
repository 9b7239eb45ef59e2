// limit_set.cpp: the class set's life cycle (create, rebuild, clear, connect,
// disconnect, destruction) and the classification of a packet.
#include "driver/classify/rules/limit_set.h"

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/strutil/compare.h"
#include "driver/classify/lists/iplist_registry.h"
#include "driver/classify/rules/class_set_ini.h"
#include "driver/classify/rules/class_stats.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"

namespace {
// Keeps a class set around two built-in classes that live inside the set object, and picks a class
// for each packet. Creating the set and reconnecting both empty it and then fill it through
// limit_set_load. The direction lists hold pointers into the filters vector, so they are emptied
// along with it and rebuilt after it changes. Classification walks the list of the packet's
// direction in order and the first matching filter decides the packet's class; outside the limit
// set the walk may go on to find the class to store on the connection.
void init_builtin(traffic_class& cls, const char16_t* name, int32_t prio, bool is_drop)
{
    cls = traffic_class{};
    cls.name = name;
    cls.prio = prio;
    cls.fallback_prio = prio;
    cls.is_builtin = true;
    cls.is_drop = is_drop;
    traffic_class_update_flags(cls);
}

// Frees the user classes (their queues dropped) and keeps the built-ins.
void drop_user_classes(limit_set& set)
{
    std::vector<traffic_class*> kept;
    for (traffic_class* cls : set.classes) {
        // The queue is emptied first, because a user class is deleted a few lines further on.
        class_queue_drop_all(*cls, nullptr);
        // The built-ins are members of the set object and not heap allocations, so they must never
        // reach delete.
        if (cls->is_builtin)
            kept.push_back(cls);
        else
            delete cls;
    }
    set.classes = std::move(kept);
}

traffic_class* or_default(limit_set& set, traffic_class* cls) { return cls ? cls : &set.default_class; }
}  // namespace

// The class list holds raw pointers, so the user classes have to be freed here while the members
// still exist.
limit_set::~limit_set() { limit_set_destroy_queues(*this); }

cl::cached_ini* limit_set::settings() const { return port.settings ? port.settings : settings_ini(); }

void limit_set_create(limit_set& set, const limit_set_port& port, uint8_t is_limit, const char* name,
                      const char16_t* class_section, const char16_t* filter_section)
{
    set.port = port;
    set.rules_port.info = port.info;
    set.name = name;
    set.is_limit = is_limit;
    set.class_section = class_section;
    set.filter_section = filter_section;
    set.queued_bytes = 0;
    set.overflow_packets = 0;
    set.overflow_bytes = 0;
    init_builtin(set.default_class, u"default", 0, false);
    init_builtin(set.drop, u"drop", prio_ninf, true);
    // The list takes the addresses of the set's own members, so the set must stay at one place in
    // memory; its copy operations are deleted.
    set.classes = {&set.default_class, &set.drop};
    set.filters.clear();
    set.rx_filters.clear();
    set.tx_filters.clear();
    set.temp_prios.clear();
    // Loading comes last because it works on the port, section names and empty lists set up above.
    limit_set_load(set);
}

void limit_set_build_filter_lists(limit_set& set)
{
    set.rx_filters.clear();
    set.tx_filters.clear();
    for (traffic_filter& f : set.filters) {
        // Preparing comes before the marks are read. A filter with none of the three marks lands
        // in both lists, one with off set in neither.
        traffic_filter_prepare(f, set.rules_port);
        if (!f.off && !f.not_rx)
            set.rx_filters.push_back(&f);
        if (!f.off && !f.not_tx)
            set.tx_filters.push_back(&f);
    }
    iplists_purge();
}

void limit_set_clear_filters(limit_set& set)
{
    // The pointer lists go before the filters they point into, so no dangling pointer is left at
    // any step.
    set.rx_filters.clear();
    set.tx_filters.clear();
    set.filters.clear();
    set.tx_no_match = 0;
    set.rx_no_match = 0;
}

void limit_set_clear_class_queues(limit_set& set)
{
    // Filters refer to classes by pointer, so they are removed before the user classes are freed.
    limit_set_clear_filters(set);
    drop_user_classes(set);
    traffic_class_reset_counters(set.default_class);
    traffic_class_reset_counters(set.drop);
    set.overflow_packets = 0;
    set.overflow_bytes = 0;
    limit_set_load(set);
    class_stats_print(set, u"", &cl::msg_tracer, false, false, true);
    filter_list_print(set, &cl::msg_tracer);
}

void limit_set_flush_queues(limit_set& set)
{
    // The report of the connection's traffic: classes that had some, then
    // what was dropped (nothing when nothing was).
    class_stats_print(set, u"", &cl::msg_tracer, false, true, false);
    firewall_stats_print(set, &cl::msg_tracer, false, false, true);
    // The reports above are written before the queues are emptied. Classes and filters stay, so
    // the set can still classify after this.
    for (traffic_class* cls : set.classes)
        class_queue_drop_all(*cls, nullptr);
    set.queued_bytes = 0;
    set.temp_prios.clear();
}

void limit_set_destroy_queues(limit_set& set)
{
    limit_set_clear_filters(set);
    drop_user_classes(set);
}

void limit_set_drop_class_queue(traffic_class& cls) { class_queue_drop_all(cls, nullptr); }

traffic_class* limit_set_find_class(limit_set& set, std::u16string_view name)
{
    for (traffic_class* cls : set.classes)
        if (cl::wcsnicmp_len(cls->name.data(), cls->name.size(), name.data(), name.size()) == 0)
            return cls;
    return nullptr;
}

std::u16string class_line(const limit_set& set, const traffic_class& cls)
{
    return cl::format(u"%?class %?\n", set.is_limit ? u"limit " : u"", traffic_class_options_text(cls, set.is_limit));
}

traffic_class* limit_set_classify(limit_set& set, ts_info& pkt)
{
    const bool rx = pkt_rx(pkt);
    xcb_base* c = pkt.tcp ? static_cast<xcb_base*>(pkt.tcp) : pkt.udp;
    global_settings* gs = the_global_settings();
    traffic_class* result = nullptr;
    // Suppose filter A (class high, no set mark) and a later filter B (class low, set mark) both
    // match. The packet gets high, the connection gets low, and only A's match count rises.
    for (traffic_filter* f : rx ? set.rx_filters : set.tx_filters) {
        // Once the packet has its class, only a filter that can store a class on the connection is
        // still of interest.
        if (result && !f->set)
            continue;
        if (!traffic_filter_matches(*f, pkt))
            continue;
        traffic_class* cls = or_default(set, f->cls);
        if (!result) {
            ++(rx ? f->rx_matches : f->tx_matches);
            if (cls->is_drop) {
                if (set.port.info)
                    ++(rx ? set.port.info->rx_drops : set.port.info->tx_drops);
                if (gs && gs->fwlog)
                    cl::trace_format(&gs->fwlog_list, "#fwlog: %?\n", f->text);
            }
        }
        // The limit set ends at its first match and never writes the connection's class.
        if (set.is_limit)
            return result ? result : cls;
        if (gs && gs->dump_filtering)
            cl::trace_format(&gs->session_log_list, "!class: %? filter: %?%?%?\n", cls->name, f->text,
                             result ? " (preemptive)" : "", f->set && c ? " (set)" : "");
        if (!c)
            return result ? result : cls;
        if (f->set) {
            c->cls = cls;
            return result ? result : cls;
        }
        // While detection is still running the connection's class is left as it is, so this early
        // end must not reach the default assignment after the loop.
        if ((gs && gs->l7_detect && !c->is_done()) || c->program == 1)
            return result ? result : cls;
        result = cls;
    }
    if (!result)
        ++(rx ? set.rx_no_match : set.tx_no_match);
    // No filter with the set mark matched and the connection has no class yet, so it gets the
    // default one. The packet itself may still return another class from an earlier match.
    if (!set.is_limit && c && !c->cls) {
        if (gs && gs->dump_filtering)
            cl::trace_format(&gs->session_log_list, "!class: %?%? (set)\n", "default", result ? " (preemptive)" : "");
        c->cls = &set.default_class;
    }
    return result ? result : &set.default_class;
}
