// line_rates.h: what the keeper derives from its history once per slot:
// the largest send and receive rates and the smallest delay, the send cap
// from what the router and the link report, and the publication of rates
// and levels into the port's shared statistics block.
#pragma once

class stat_keeper;

void stat_keeper_history_eval(stat_keeper& keeper);
// With trace, a lowered send speed is traced ("txspeed capped to ...").
void stat_keeper_tx_cap(stat_keeper& keeper, bool trace);
void stat_keeper_publish_rates(stat_keeper& keeper);
