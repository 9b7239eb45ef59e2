// limit_set.h: the class set of a port ("regular" or "limit"): its classes
// with the built-in "default" and "drop", its filters in configured order,
// the per-direction filter lists derived for the port, the life-cycle
// operations and the classification of a packet. Everything here runs on
// the port's serializer and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/classify/rules/traffic_class.h"
#include "driver/classify/rules/temp_prio.h"
#include "driver/classify/rules/traffic_filter.h"

namespace cl {
class cached_ini;
class tracer;
}

// The port as a class set sees it: its line statistics record, its
// analysis figures and connections, and the settings file its sections
// live in (null: the driver's settings.ini).
struct limit_set_port {
    stat_info* info = nullptr;
    port_analysis* analysis = nullptr;
    cl::cached_ini* settings = nullptr;
};

class limit_set {
public:
    limit_set() = default;
    ~limit_set();
    limit_set(const limit_set&) = delete;
    limit_set& operator=(const limit_set&) = delete;

    limit_set_port port;
    rule_port rules_port;                       // what conditions see of the port
    int32_t queued_bytes = 0;                   // line bytes queued in the classes
    uint32_t overflow_packets = 0;
    uint64_t overflow_bytes = 0;
    std::string name;                           // "regular" or "limit"
    uint8_t is_limit = 0;
    std::u16string class_section;               // "classes" or "limit_classes"
    std::vector<traffic_class*> classes;        // ordered; "default", "drop" at first
    traffic_class drop;
    traffic_class default_class;
    std::u16string filter_section;              // "filters" or "limit_filters"
    std::vector<traffic_filter> filters;        // owned, in configured order
    std::vector<traffic_filter*> rx_filters;    // into filters; rebuilt after every change
    std::vector<traffic_filter*> tx_filters;
    std::vector<std::unique_ptr<con_match>> temp_prios;
    uint32_t tx_no_match = 0;
    uint32_t rx_no_match = 0;

    cl::cached_ini* settings() const;
};

// Builds the set for the port and loads it from its sections.
void limit_set_create(limit_set& set, const limit_set_port& port, uint8_t is_limit, const char* name,
                      const char16_t* class_section, const char16_t* filter_section);
// Prepares every filter again and rebuilds both lists.
void limit_set_build_filter_lists(limit_set& set);
// Releases every filter; the no-match counts become 0.
void limit_set_clear_filters(limit_set& set);
// Port connect: filters and user classes go, the built-ins are reset, and
// the set is loaded again.
void limit_set_clear_class_queues(limit_set& set);
// Port disconnect: every queue is emptied, the temporary entries go.
void limit_set_flush_queues(limit_set& set);
// Destruction of the scheduler: the queues are dropped, user classes freed.
void limit_set_destroy_queues(limit_set& set);
void limit_set_drop_class_queue(traffic_class& cls);

// The first class whose name equals the name (ASCII case ignored).
traffic_class* limit_set_find_class(limit_set& set, std::u16string_view name);

// Classifies a packet with the set; c is the packet's TCP connection, else
// its UDP connection, else none. Returns the packet's class.
traffic_class* limit_set_classify(limit_set& set, ts_info& pkt);

// The class line of a class: "%?class %?\n" with "limit " for the limit set.
std::u16string class_line(const limit_set& set, const traffic_class& cls);
