// keeper_shaping.cpp: the shaping side of a port keeper's slot tick: the
// scheduler's class priorities and rate, the LAN peer exchange, the window
// limiter's port rate and share step, and what the regulator asks of its
// port (shaping state and switches, the window limiter, the scheduler).
#include "driver/measure/keeper_shaping.h"

#include <algorithm>
#include <memory>

#include "driver/control/chain_parts.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/shaping/var_regulator.h"

namespace {

// Joins a port keeper's slot tick to the shaping layers of the port's chain, and answers the
// regulator's questions about that port. It keeps no state beyond a reference to the keeper: the
// chain and shared statistics are looked up again on each call, and a missing layer is skipped.
// slot_begin deals with class priorities and the LAN peers, slot_windows with the receive windows.
// The regulator built here is given this object, through which hand_rate passes a send rate on to
// the scheduler.
class port_shaping final : public keeper_shaping {
public:
    explicit port_shaping(stat_keeper& keeper) : keeper(keeper) {}

    void slot_begin(uint32_t n) override
    {
        chain_parts* c = keeper.chain;
        if (!c)
            return;
        // The scheduler comes first because the steps below hand prio_hist to the peer exchange
        // and start the LAN sum from it.
        if (c->schedule)
            c->schedule->collect_class_prios(keeper.prio_hist, n == 1);
        if (c->net_talker) {
            c->net_talker->set_own_prios(keeper.prio_hist);
            c->net_talker->send_status();
            c->net_talker->add_peer_load(keeper.history);
            // The LAN's pairs: this machine's priorities with every live
            // machine's amounts summed in.
            keeper.lan_prio_hist = keeper.prio_hist;
            // Summing into the copy keeps prio_hist to this machine's own amounts, which is what
            // set_own_prios takes.
            c->net_talker->collect_peer_prios(keeper.lan_prio_hist);
        }
    }

    void slot_windows(uint32_t maxrx, int32_t rx_change) override
    {
        ts_wlimit* w = wlimit();
        if (!w)
            return;
        // The port rate is passed on even while limiting is off; only the share step depends on
        // it.
        w->set_port_rate(maxrx);
        if (limiting())
            w->share_step(rx_change);
    }

    bool rx_window_limiting() const override { return limiting(); }

    uint32_t lan_machines() const override
    {
        const chain_parts* c = keeper.chain;
        // No chain, no talker and a live count of 0 all give 1, so the result is never 0.
        return c && c->net_talker ? std::max<uint32_t>(1, c->net_talker->table.live_count()) : 1;
    }

    std::unique_ptr<regulator_base> make_regulator(bool kind2) override
    {
        return std::make_unique<var_regulator>(this, kind2, stat_keeper_regulator_line(keeper), &keeper.txspeed);
    }

    uint32_t shaping_state() override { return keeper.shared_stats ? uint32_t(keeper.shared_stats->ts_state) : 1; }
    bool tx_shaping_active() override { return stat_keeper_tx_shaping_active(keeper); }
    bool rx_shaping_active() override { return stat_keeper_rx_shaping_active(keeper); }
    bool coop_mode() override { return stat_keeper_coop_mode(keeper); }

    void rx_windows_reset() override
    {
        keeper.rx_regulating = true;
        // limiting() is true only with a window limiter present, so the pointer needs no second
        // check.
        if (limiting())
            wlimit()->print_rwin();
    }

    void rx_windows_release() override
    {
        keeper.rx_regulating = false;
        // Asks for the limiter alone, not limiting(), so windows are also reset once it is
        // switched off or the state has left 2.
        if (ts_wlimit* w = wlimit())
            w->reset_windows(nullptr);
    }

    bool freeze_limwin() override { return the_wlimit_vars().freeze_limwin; }

    int32_t delta_limit(int64_t change, uint32_t rx_rate, bool& limited) override
    {
        return stat_keeper_delta_limit(keeper, change, rx_rate, limited);
    }

    void commit_rtts(bool keep) override { stat_keeper_commit_rtts(keeper, keep); }

    void hand_rate(uint32_t txspeed, int32_t send_debit) override
    {
        chain_parts* c = keeper.chain;
        if (!c || !c->schedule)
            return;
        // A negative sum must not wrap when made unsigned: -500 plus 200 gives -300, which is
        // handed on as 0 instead of 4294966996.
        const int64_t debit = int64_t(send_debit) + keeper.timer_debit;
        c->schedule->set_rate(uint32_t(std::clamp<int64_t>(debit, 0, UINT32_MAX)), txspeed, keeper.port_credit_max);
    }

    regulator_line current_line() override { return stat_keeper_regulator_line(keeper); }
    cl::tracer* perf_sink() override { return keeper.perf_sink; }

private:
    ts_wlimit* wlimit() const { return keeper.chain ? keeper.chain->wlimit : nullptr; }
    bool limiting() const
    {
        const ts_wlimit* w = wlimit();
        return w && w->switched_on() && keeper.shared_stats && keeper.shared_stats->ts_state == 2;
    }

    stat_keeper& keeper;
};

}  // namespace

std::unique_ptr<keeper_shaping> make_keeper_shaping(stat_keeper& keeper)
{
    return std::make_unique<port_shaping>(keeper);
}
