// wlimit_con.h: what the receive-window limiter keeps per TCP connection:
// the share step's figures of the slot and the received segments held while
// the advertised window runs ahead of the local stack's.
#pragma once

#include <cstdint>
#include <vector>

#include "common/packet/transfer_block.h"
#include "driver/common/packet_entry_info.h"

// A received segment held until the stack's window has moved past it.
struct wlimit_held {
    cl::transfer_block* packet = nullptr;   // a private copy; the adapter's buffers went back at once
    uint32_t seq = 0;
    uint32_t length = 0;                    // payload bytes
    uint64_t arrival_us = 0;
};

struct wlimit_con {
    wlimit_con() = default;
    wlimit_con(const wlimit_con&) = delete;
    wlimit_con& operator=(const wlimit_con&) = delete;
    // A connection that goes with segments still held drops them, takes
    // their bytes off the port's total and counts them where pcnt's receive
    // balance looks for what the window limiter consumed (expand_rwin).
    ~wlimit_con() { purge(); }
    void purge()
    {
        if (!held.empty() && global_counters_on())
            global_packet_counters.rx_expand_rwin.fetch_add(held.size(), std::memory_order_relaxed);
        for (wlimit_held& h : held) {
            if (held_total)
                *held_total -= h.length;
            h.packet->release();
        }
        std::vector<wlimit_held>().swap(held);
    }
    // Whether segments are held; an emptied list gives its memory back, so
    // that a connection holds none of it while nothing waits (most of the
    // time, and always for a connection the limiter never held back).
    bool settle_held()
    {
        if (held.empty() && held.capacity() != 0)
            std::vector<wlimit_held>().swap(held);
        return !held.empty();
    }

    // Oldest first; bounded by the port's held_limit. A vector, which takes
    // no memory while empty: a deque takes a map and a 512-byte block as it
    // is made, for every connection, held segments or not.
    std::vector<wlimit_held> held;
    uint32_t* held_total = nullptr;  // the port's held bytes while segments are held here
    uint32_t step_start = 0;         // the limited window when the share step began
    uint32_t slot_bytes = 0;         // IP bytes of received data segments in the slot
    uint32_t quot = 100;             // share of the slot's bulk bytes, percent of its weight
    uint32_t rx_prev = 0, rx_cur = 0;   // received payload bytes, previous and current slot
    uint32_t share_epoch = 0;        // the port's opening share this window last took
    uint64_t win_sum = 0;            // advertised windows seen by received data in the slot
    uint32_t win_count = 0;
    uint32_t last_adv = 0;           // last advertised window, bytes
    bool bulk = false;
    bool loss_capped = false;
    bool release_pending = false;
    bool held_timed_out = false;     // a held segment of it was dropped after 5 s
};
