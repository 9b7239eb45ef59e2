// line_state_standin.cpp: stands in for the send speed that the class sets
// show (analysis_access.h) until the line statistics keeper's regulator is
// built: no speed is known.
#include "driver/classify/rules/analysis_access.h"

uint32_t stat_keeper_tx_speed(const stat_info*) { return 0; }
