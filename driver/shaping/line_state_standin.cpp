// line_state_standin.cpp: stands in for the line state that the class sets
// read (analysis_access.h) until the scheduler and the regulator are built:
// answered as for a port the scheduler has not started on.
#include "driver/classify/rules/analysis_access.h"

std::string shaping_state_text(const stat_info*, bool always) { return always ? "shaping is inactive" : ""; }
uint32_t stat_keeper_tx_speed(const stat_info*) { return 0; }
uint32_t port_max_queue_size(const stat_info*) { return 0; }
