// keeper_delta_limit.cpp: how far the receive rate may change in one step:
// toward the user's receive limit when one applies, else up to the line's
// largest receive rate, in window bytes of the slot's limited connections.
#include "driver/measure/stat_keeper.h"

#include <algorithm>
#include <limits>

namespace {

// A rate difference (bytes/s) in window bytes: the slot's average limited
// window per segment count, scaled by the share of the difference in what
// the limited connections received; 0 when they received nothing.
int32_t window_change(const stat_keeper& k, int64_t e)
{
    if (k.limited_rx_bytes == 0 || k.limited_window_max_count == 0)
        return 0;
    const __int128 w = __int128(k.limited_window_sum / k.limited_window_max_count) * e / __int128(k.limited_rx_bytes);
    return int32_t(std::clamp<__int128>(w, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

int32_t stat_keeper_delta_limit(const stat_keeper& k, int32_t change, int32_t& permitted, uint32_t rx_rate)
{
    const uint32_t m = k.maxrx, limit = k.rx_limit;
    if (limit <= m) {
        const int64_t lo = std::min(rx_rate, k.recent_rx_rate), hi = std::max(rx_rate, k.recent_rx_rate);
        const int64_t e = hi < limit ? int64_t(limit) - hi : lo > limit ? int64_t(limit) - lo : 0;
        permitted = window_change(k, e);
        if (change >= 0)
            return permitted;
        return permitted < 0 ? std::min(change, permitted) : change;
    }
    if (change > 0 && rx_rate < m) {
        permitted = window_change(k, int64_t(m) - rx_rate);
        return permitted;
    }
    permitted = 0;
    return change;
}
