// analysis_layer_standin.h: the analysis layer of a port's chain until it is
// built: packets pass unchanged, it has no connection, no counter and no
// registration id.
#pragma once

#include <cstdint>
#include <string_view>

#include "driver/filter/chain_layer_standin.h"

class port_chain;
class ndis_connection;
struct analysis_context;

class ts_analyze final : public passthrough_layer {
public:
    ts_analyze(port_chain*, analysis_context*, ndis_connection*) {}
    // Counters of one parsed packet kind (direction: 1 inbound).
    void count_kind1(uint32_t, uint32_t) {}
    void count_kind2(uint32_t, uint32_t) {}
    void count_kind3(uint32_t, uint32_t) {}
    void count_kind4(uint32_t, uint32_t) {}
    void count_kind5(uint32_t, uint32_t) {}
    void count_kind6(uint32_t, uint32_t) {}
    // The connection's name chooses the settings section.
    void select_section(const char16_t*) {}
    std::u16string_view reg_id() const { return {}; }
    // The name of the settings section the layer works with.
    std::u16string_view section_name() const { return {}; }
    uint32_t connection_count() const { return 0; }
    bool any_counter() const { return false; }
};
