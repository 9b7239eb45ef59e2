// shaping_state.cpp: the line state of a port as its class sets show it
// (declared in driver/classify/rules/analysis_access.h): the text of its
// shaping state and the byte limit of its scheduler queues.
#include "driver/classify/rules/analysis_access.h"

#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/control/chain_parts.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"

// Reports a port's shaping condition from the global settings, its stat_info and the objects
// reached through its analysis. The first rule that matches decides the text: passthru mode, then
// ts_state, then the tx and rx switches, then a fixed tx speed.
std::string shaping_state_text(const stat_info* info, bool always, bool tx_fixed)
{
    const global_settings* gs = the_global_settings();
    static constexpr const char* passthru_texts[] = {
        "driver is in full passthru mode", "driver is in copy passthru mode", "driver is in serializer passthru mode",
        "driver is in tx passthru mode",   "driver is in rx passthru mode",   "driver is in ignore NBL mode"};
    const int32_t passthru = gs ? gs->passthru : 0;
    // Mode numbers start at 1 and the table at 0, so 3 picks entry 2, the serializer text.
    if (passthru >= 1 && passthru <= 6)
        return passthru_texts[passthru - 1];
    // Missing info counts as state 1, inactive. Only state 2 goes on to the switches; unknown
    // states give an empty text.
    switch (info ? info->ts_state : 1) {
    case 0:
        return "shaping is disabled";
    case 1:
        return "shaping is inactive";
    case 2:
        break;
    default:
        return "";
    }
    const bool tx = gs && gs->tx_shape, rx = gs && gs->rx_shape;
    if (passthru != 0 || (!tx && !rx))
        return "both rx and tx shaping are inactive";
    if (!tx)
        return "tx shaping is inactive";
    if (!rx)
        return "rx shaping is inactive";
    if (tx_fixed)
        return "shaping is active; tx speed is fixed";
    // Ordinary active shaping is worth a text only when the caller asks for one.
    return always ? "shaping is active" : "";
}

bool stat_keeper_tx_fixed(const limit_set_port& port)
{
    const chain_parts* chain = port.analysis ? port.analysis->chain : nullptr;
    return chain && chain->keeper && chain->keeper->regulator && chain->keeper->regulator->fixed;
}

uint32_t port_max_queue_size(const limit_set_port& port)
{
    // Zero is also the answer when no keeper can be reached.
    const chain_parts* chain = port.analysis ? port.analysis->chain : nullptr;
    return chain && chain->keeper ? chain->keeper->queue_limit : 0;
}
