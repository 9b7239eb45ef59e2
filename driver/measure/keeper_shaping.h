// keeper_shaping.h: what the keeper's slot tick drives in the shaping layers
// of its port (the scheduler's class priorities and rate, the LAN peer
// exchange, the window limiter) and the port services its regulator uses.
// The shaping layers build it (driver/shaping/keeper_shaping.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "driver/measure/regulator_base.h"

class stat_keeper;

class keeper_shaping : public regulator_port {
public:
    virtual ~keeper_shaping() = default;
    // The first steps of the slot tick (n slots end): the scheduler's class
    // priorities and the LAN peer exchange.
    virtual void slot_begin(uint32_t n) = 0;
    // After the regulator's step and the scheduler's rate: the window
    // limiter's port rate and its share step with the receive change.
    virtual void slot_windows(uint32_t maxrx, int32_t rx_change) = 0;
    // Receive-window limiting runs on the port (its limiter switched on
    // and the port shaping).
    virtual bool rx_window_limiting() const { return false; }
    // The machines heard on the LAN, this one among them (1: alone or no
    // peer exchange).
    virtual uint32_t lan_machines() const { return 1; }
    // A regulator of the kind (kind2: the cooperative one) for this port.
    virtual std::unique_ptr<regulator_base> make_regulator(bool kind2) = 0;
};

// Built by the shaping layers for a keeper (with or without a port chain).
std::unique_ptr<keeper_shaping> make_keeper_shaping(stat_keeper& keeper);

// The keeper's figures as the regulator reads them, and back the ones the
// step moves (keeper_regulate.cpp).
regulator_line stat_keeper_regulator_line(const stat_keeper& keeper);
void stat_keeper_take_line(stat_keeper& keeper, const regulator_line& line);
// A receive change c bounded at the current receive rate x; limited: the
// bound became the change.
int32_t stat_keeper_delta_limit(const stat_keeper& keeper, int64_t change, uint32_t x, bool& limited);
// A TCP connection of the port opens: the regulator may start regulating
// reception at once (keeper_regulate.cpp).
void stat_keeper_rx_connection_opens(stat_keeper& keeper);
// What the line carries within its receive delay target, in bytes: the
// receive rate (maxrx) times the line's smallest round trip plus the
// regulator's receive target; 0 while the rate or the round trip is unknown.
uint64_t stat_keeper_rx_target_window(const stat_keeper& keeper);
// The pingers' pending round-trip samples: with keep appended to their
// samples at the current second, dropped in any case.
void stat_keeper_commit_rtts(stat_keeper& keeper, bool keep);
// The regulator's per-link values from data.ini (line_params_ini.cpp).
void stat_keeper_regulator_load(stat_keeper& keeper);
void stat_keeper_regulator_save(const stat_keeper& keeper, bool flush);
// The slot tick's regulator part: the step, the scheduler's rate, the window
// limiter's port rate and share step, the debits and the change zeroed.
void stat_keeper_regulate(stat_keeper& keeper);
// Predicates of the port: send or receive shaping active, the LAN
// cooperation mode.
bool stat_keeper_tx_shaping_active(const stat_keeper& keeper);
bool stat_keeper_rx_shaping_active(const stat_keeper& keeper);
bool stat_keeper_coop_mode(const stat_keeper& keeper);
// The regulator's send speed has settled (true without a regulator):
// burst calibration ends its phase toward the ping destination early only
// then.
bool stat_keeper_settled(const stat_keeper& keeper);
// The rate the scheduler's queue limit is taken from: the send speed while
// send shaping is active, else 12 500 000 bytes/s.
uint32_t stat_keeper_queue_rate(const stat_keeper& keeper);
// A regulator of the keeper's reg_id replaces the current one (created
// first when none exists): its per-link values loaded, automatic delays
// and its variables registered when the port has a section.
void stat_keeper_regulator_create(stat_keeper& keeper);
