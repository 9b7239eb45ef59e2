// chain_parts.h: what the layers of a port's chain read of their chain: its
// status record, variable table, serializer, statistics keeper, analysis
// layer, trace prefixes, the scheduler's class set that temporary
// priorities go to and the receive-window expansion context.
#pragma once

#include "driver/control/var_table.h"

namespace cl {
class serializer;
}
class limit_set;
class stat_keeper;
class ts_analyze;
class ts_net_talker;
class ts_schedule;
class ts_wlimit;
struct stat_info;

// The receive-window expansion context of a chain: it exists when the chain
// was built with a window limiter, which keeps expand_wscale (the shift its
// expanded window needs). The SYN option scan reads it.
struct rwin_expand_context {
    bool has_wlimit = false;
    uint8_t expand_wscale = 0;
};

// The port's chain (driver/port/port_chain.h) is built from these parts and
// fills them; a layer holds a pointer to them, so that no layer includes the
// ports above it.
struct chain_parts {
    stat_info* info = nullptr;
    var_table variables;
    cl::serializer* serializer = nullptr;
    stat_keeper* keeper = nullptr;
    ts_analyze* analyze = nullptr;   // the chain's analysis layer; null without one
    // The shaping layers the keeper's slot tick drives; null without them.
    ts_net_talker* net_talker = nullptr;
    ts_schedule* schedule = nullptr;
    ts_wlimit* wlimit = nullptr;
    // The scheduler's "regular" class set while the chain has a scheduler
    // (null without one); the analysis applies temporary priorities to it.
    limit_set* regular_set = nullptr;
    rwin_expand_context* rwin_expand = nullptr;   // null: no receive-window expansion
    char tx_prefix[8] = {};
    char rx_prefix[8] = {};

protected:
    chain_parts() = default;
    ~chain_parts() = default;
};
