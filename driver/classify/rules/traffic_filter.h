// traffic_filter.h: the filter record: destination class, text, the shared
// list of its conditions, the per-direction lists and flags that preparation
// for a port derives from them, and its match counts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/classify/rules/rule_base.h"

// The conditions of a filter in line order, shared by every copy of the
// filter; the last copy released destroys them.
using rule_list = std::vector<std::unique_ptr<rule_base>>;

class traffic_filter {
public:
    traffic_filter() : rules(std::make_shared<rule_list>()) {}

    // Appends a condition (the parser's side).
    void add(std::unique_ptr<rule_base> rule);
    const rule_list& rule_objects() const;
    // Drops this record's share of the conditions (the last share destroys
    // them) and empties its lists and texts.
    void release();

    std::u16string class_name;                  // as written in the line
    std::u16string text;                        // the filter line
    std::vector<const rule_base*> rx_list;      // conditions tested for received packets
    std::vector<const rule_base*> tx_list;      // and for sent ones
    uint32_t rx_matches = 0;
    uint32_t tx_matches = 0;
    traffic_class* cls = nullptr;
    bool off = false;                           // can never match on this port
    bool not_tx = false;
    bool not_rx = false;
    bool set = false;                           // a match stores the class in the connection

private:
    // Copies share it: copying adds a use, assignment drops the old share first.
    std::shared_ptr<rule_list> rules;
};

// The record operations under the names the neighbouring subsystems use:
// a copy shares the conditions, a release drops one share.
inline void filter_copy(traffic_filter& to, const traffic_filter& from) { to = from; }
inline void filter_release(traffic_filter& filter) { filter.release(); }

// Prepares the filter for the port: the flags and the two lists.
void traffic_filter_prepare(traffic_filter& filter, const rule_port& port);
// True when every condition of the list holds for the packet (an empty list
// holds); stops at the first that does not. Inline: it runs for every filter
// a packet meets.
inline bool traffic_filter_matches(const traffic_filter& filter, const ts_info& pkt)
{
    const std::vector<const rule_base*>& list = pkt_rx(pkt) ? filter.rx_list : filter.tx_list;
    const rule_base* const* rule = list.data();
    for (const rule_base* const* end = rule + list.size(); rule != end; ++rule)
        if (!(*rule)->match(pkt, filter))
            return false;
    return true;
}
