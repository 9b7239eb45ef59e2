// pinger_boot.cpp: the pinger's per-slot step: window ageing, blocked-ping
// detection, the boot search over kinds and TTLs, the poor-performance
// re-boot, pinger tests and random probes, and the test pings they send.
#include "driver/measure/pinger.h"

#include <algorithm>

#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/driver_statics.h"
#include "driver/control/start_shares.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Once per slot the pinger decides which test pings to send and when to change pingers. boot_step
// drives it: it ages the windows, watches for blocked pings and poor answer rates, then moves the
// boot search or the probing on by one slot. These stages send nothing themselves: they put
// test_credit on pingers, and the loop at the end of boot_step spends it, up to
// concurrent_test_pings per slot. boot_round, test_pinging and burst keep boot, pinger test and
// burst from overlapping.
void age(ping_window& w, uint64_t factor)
{
    if (w.sent == 0)
        return;
    w.sent = w.sent * factor >> 8;
    w.rcvd = w.rcvd * factor >> 8;
}

void age_windows(meta_pinger& m)
{
    // The factors are 256ths: 100 sent becomes 100 * 192 >> 8 = 75 in the recent window. The 8-bit
    // counter may wrap, because 256 is a multiple of 4, 8 and 32.
    const uint8_t c = m.slot_counter;
    for (auto& p : m.all) {
        age(p->windows[win_very_recent], 64);
        if (c % 4 == 0)
            age(p->windows[win_recent], 192);
        if (c % 8 == 0)
            age(p->windows[win_middle], 244);
        if (c % 32 == 0)
            age(p->windows[win_total], 252);
    }
}

void blocked_detection(meta_pinger& m)
{
    // A slot in which nothing was requested also ends a run, since silence proves nothing when no
    // ping was asked for.
    if (m.slot_counts[ev_requested] && !m.slot_counts[ev_rcvd_used]) {
        ++m.no_ping_run;
    } else if (m.no_ping_run) {
        ++m.outages[m.no_ping_run];
        if (m.outages.size() >= 2) {
            // The second-longest distinct outage is used, so one freak outage does not raise the
            // limit: with runs of 2, 7 and 30 slots it becomes 7, and blocking is reported at the
            // 28th silent slot.
            const uint32_t second = std::next(m.outages.rbegin())->first;
            if (second > m.max_no_pings) {
                m.max_no_pings = second;
                if (second > 2)
                    cl::trace_format(analysis_trace(), "max_no_pings is now %?\n", second);
            }
        }
        m.no_ping_run = 0;
    }
    if (m.no_ping_run > m.max_no_pings + 20) {
        if (pinger_vars.balloon_no_pings)
            signal_no_ping_event(nullptr);
        if (!m.reported_blocked) {
            m.reported_blocked = true;
            cl::trace_format(analysis_trace(), "pings seem to get blocked, no ping for %? slots\n",
                             m.max_no_pings + 20);
            cl::trace_write(analysis_trace(), m.stats_text());
        }
    }
    if (!m.reported_working && m.totals[ev_rcvd_used] > 20) {
        m.reported_working = true;
        cl::trace_write(analysis_trace(), "pings seem to work\n");
        cl::trace_write(analysis_trace(), m.stats_text());
    }
}

}  // namespace

void meta_pinger::start_boot(bool restart, bool reset_delay)
{
    update_min_ttl();
    boot_stage = min_ttl;
    // Round 0 gives five sweeps over the TTLs, round 4 just one, because boot_step ends the boot
    // when the round reaches 5.
    boot_round = restart ? 0 : 4;
    concurrent_test_pings = 8;
    test_pinging = -1;
    // Without a reset each re-boot doubles the wait for the next, 120, 240, 480 slots and so on up
    // to 7200, so a bad line is not searched constantly.
    reboot_delay = reset_delay ? 120 : std::min(2 * reboot_delay, 7200);
    reboot_cnt = reboot_delay;
    booted = true;
    max_ttl = boot_max_ttl = uint8_t(pinger_vars.max_hops);
    switch_pinger_cnt = 0;
    activity_cnt = 120;
}

void meta_pinger::boot_step()
{
    if (!running || !port_up() || !shaping_active())
        return;
    if (burst && !burst_allowed(*this)) {
        burst_end(*this);
        return;
    }
    ++slot_counter;
    if (grace_time)
        --grace_time;
    if (activity_cnt > 0)
        --activity_cnt;
    update_min_ttl();
    if (boot_round < 0 && test_pinging < 0 && !burst)
        blocked_detection(*this);
    // The counts of the past slot may be cleared only after blocked_detection has read them.
    std::fill(std::begin(slot_counts), std::end(slot_counts), 0);
    age_windows(*this);
    const bool have_name = keeper && !keeper->conn_name().empty();
    if (!booted && have_name && !burst && !pinger_vars.ping_fixed) {
        cl::trace_write(analysis_trace(), "initial pinger boot\n");
        grace_time = 3;
        start_boot(!loaded, true);
    }
    bool skip_watch = false;
    if (!bursted && pinger_vars.auto_burst && grace_time == 0) {
        if (boot_round >= 0)
            skip_watch = true;
        else if (!burst)
            arm_auto_burst();
    }
    bool to_probing = false;
    // The poor-performance watch.
    if (!skip_watch && boot_round < 0 && !burst && !pinger_vars.ping_fixed && activity_cnt > 0 && current) {
        const ping_window& w = current->windows[win_recent];
        if (w.sent > 0) {
            // Below 75% the countdown runs, above 90% it starts afresh at 120, and in between it
            // stands still, so a rate near one limit does not flip the state.
            if (100 * w.rcvd < 75 * w.sent) {
                if (--reboot_cnt <= 0) {
                    reboot_cnt = 0;
                    if (grace_time != 0) {
                        to_probing = true;
                    } else if (test_pinging < 0) {
                        const uint64_t pct = w.rcvd > w.sent ? 100 : 100 * w.rcvd / w.sent;
                        cl::trace_format(analysis_trace(),
                                         "pinger re-boot because of poor performance (recent=%?%%) for %? mins\n",
                                         pct, reboot_delay / 60);
                        start_boot(true, false);
                    }
                }
            } else if (100 * w.rcvd > 90 * w.sent) {
                reboot_delay = reboot_cnt = 120;
            }
        }
    }
    // Boot progress.
    if (!to_probing && grace_time == 0 && boot_round >= 0 && !burst) {
        // One TTL is handled per slot, and the step back to min_ttl takes a slot of its own: TTLs
        // 2 to 24 make 24 slots a sweep, 120 for five sweeps.
        if (boot_stage > boot_max_ttl) {
            if (++boot_round < 5) {
                boot_stage = min_ttl;
            } else {
                boot_round = -1;
                concurrent_test_pings = 1;
                cl::trace_write(analysis_trace(), "pinger boot finished\n");
                set_pinger(false);
                if (!bursted && pinger_vars.auto_burst)
                    arm_auto_burst();
            }
        } else {
            for (int k = 0; k < pinger_kinds; ++k) {
                one_ping_base* p = pinger_at(k, boot_stage);
                if (p && p->usable() && p->test_credit == 0)
                    p->test_credit = 1;
            }
            ++boot_stage;
        }
    }
    // Probing.
    if (boot_round < 0 && !burst && !pinger_vars.ping_fixed) {
        if (test_pinging >= 0) {
            if (--test_pinging <= 0) {
                test_pinging = -1;
                concurrent_test_pings = 1;
                set_pinger(false);
            }
        } else {
            bool tested = false;
            if (grace_time == 0 && activity_cnt > 0 && current) {
                const ping_window &w3 = current->windows[win_very_recent], &w1 = current->windows[win_middle],
                                  &w2 = current->windows[win_recent];
                if (w3.sent > 0 && w1.rcvd > 0) {
                    const uint64_t w = w3.rcvd >= w3.sent ? 256 : 256 * w3.rcvd / w3.sent;
                    const uint64_t u = w2.sent == 0 ? 0 : w2.rcvd >= w2.sent ? 256 : 256 * w2.rcvd / w2.sent;
                    // Tests when the very recent rate is under 7/8 of the recent one, or the
                    // recent one under 50%. With 300 of 400 against 90 of 100, w is 192 and u is
                    // 230: 1536 < 1610, so the test starts.
                    if (8 * w < 7 * u || (w2.sent > 0 && 100 * w2.rcvd < 50 * w2.sent)) {
                        pinger_test(5, 4);
                        tested = true;
                    }
                }
            }
            if (!tested) {
                const uint32_t x = random_step(ping_random);
                // With x spread evenly below 714025 this holds in about one slot of 32. The first
                // probe starts a 300-slot wait for set_pinger, and later probes do not prolong it.
                if (32ull * x < 714025) {
                    random_probe();
                    if (switch_pinger_cnt <= 0)
                        switch_pinger_cnt = 300;
                }
            }
        }
    }
    if (switch_pinger_cnt > 0 && --switch_pinger_cnt == 0)
        set_pinger(false);
    // Test pings.
    int sent = 0;
    // Runs after the stages above, so credit given in this slot can be spent at once. Pingers
    // early in the list go first, and credit over the limit waits for later slots.
    for (auto& p : all) {
        if (sent >= concurrent_test_pings)
            break;
        if (p->test_credit && p->usable()) {
            --p->test_credit;
            p->ping();
            ++sent;
        }
    }
}

void meta_pinger::pinger_test(int n, int rounds)
{
    std::vector<one_ping_base*> candidates;
    for (auto& p : all)
        if (p.get() != current && p->usable() && p->windows[win_total].rcvd > 0 && !p->reached()) {
            p->score_cache = pinger_score(*p);
            candidates.push_back(p.get());
        }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const one_ping_base* a, const one_ping_base* b) { return a->score_cache < b->score_cache; });
    // About half the picks are held for kinds not yet chosen. With n = 5, three are reserved: if
    // the best four candidates share a kind, three are taken and the fourth is passed over. With
    // few kinds, fewer than n are picked.
    int picks = n, reserved = (n + 1) / 2;
    bool kind_picked[pinger_kinds] = {};
    for (one_ping_base* p : candidates) {
        if (picks <= 0)
            break;
        bool take = false;
        if (!kind_picked[p->kind]) {
            kind_picked[p->kind] = true;
            take = true;
            if (reserved > 0)
                --reserved;
        } else if (picks > reserved) {
            take = true;
        }
        if (take) {
            --picks;
            p->test_credit = uint8_t(std::max<int>(p->test_credit, rounds));
        }
    }
    concurrent_test_pings = n;
    // One slot more than the rounds, so the last pings have time to be answered before set_pinger
    // compares the results.
    test_pinging = rounds + 1;
}

void meta_pinger::random_probe()
{
    std::vector<one_ping_base*> candidates;
    // Windows count hundredths of a ping, so 200 means two pings: pingers tested lately are left
    // out.
    for (auto& p : all)
        if (p.get() != current && p->usable() && p->test_credit == 0 && p->windows[win_recent].sent < 200)
            candidates.push_back(p.get());
    const uint32_t x = random_step(ping_random);
    if (candidates.empty())
        return;
    // Scales x, which must be below 714025, to an index: 357012 with 10 candidates gives 4.
    candidates[size_t(uint64_t(x) * candidates.size() / 714025)]->test_credit = 1;
}
