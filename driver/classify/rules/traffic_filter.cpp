// traffic_filter.cpp: preparation of a filter for a port.
#include "driver/classify/rules/traffic_filter.h"

#include "driver/classify/rules/traffic_class.h"

// Rebuilds a filter's flags and per-direction condition lists for one port, and manages the shared
// conditions behind them. The lists hold plain pointers into those conditions, so they are valid
// only while a share is held. A condition added later enters them at the next preparation, which
// also reads cls, so cls must be set first.
void traffic_filter_prepare(traffic_filter& filter, const rule_port& port)
{
    filter.off = filter.not_tx = filter.not_rx = filter.set = false;
    filter.rx_list.clear();
    filter.tx_list.clear();
    bool every_per_connection = true, sets_class = false;
    for (const auto& rule : filter.rule_objects()) {
        if (rule->never_matches(port))
            filter.off = filter.not_tx = filter.not_rx = true;
        if (rule->never_matches_tx())
            filter.not_tx = true;
        if (rule->never_matches_rx())
            filter.not_rx = true;
        // A condition that always holds is left out, sparing a test per packet.
        if (!rule->always_true_rx(port))
            filter.rx_list.push_back(rule.get());
        if (!rule->always_true_tx(port))
            filter.tx_list.push_back(rule.get());
        if (rule->sets_class())
            sets_class = true;
        every_per_connection = every_per_connection && rule->per_connection();
    }
    // One condition may exclude sending and another receiving, which together leaves nothing to
    // match.
    if (filter.not_tx && filter.not_rx)
        filter.off = true;
    // Without conditions every_per_connection stays true, so a non-drop class alone suffices.
    filter.set = (sets_class || every_per_connection) && !filter.off && filter.cls && !filter.cls->is_drop;
}

void traffic_filter::add(std::unique_ptr<rule_base> rule)
{
    if (!rules)
        rules = std::make_shared<rule_list>();
    rules->push_back(std::move(rule));
}

const rule_list& traffic_filter::rule_objects() const
{
    // Stands in after a release, when rules is null.
    static const rule_list none;
    return rules ? *rules : none;
}

void traffic_filter::release()
{
    rules.reset();
    rx_list.clear();
    tx_list.clear();
    class_name.clear();
    text.clear();
    cls = nullptr;
    off = not_tx = not_rx = set = false;
}
