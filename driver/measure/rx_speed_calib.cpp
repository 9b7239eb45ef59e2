// rx_speed_calib.cpp: calibration of a port's largest receive rate from a
// measured TCP download rate, the IP MTU and the per-packet header bytes,
// through the port's line-overhead estimator ("rxspeed_calib" and
// "rxspeed_calib_noset").
#include "driver/measure/rx_speed_calib.h"

#include <string>

#include "common/format/format.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "driver/control/command_text.h"
#include "driver/measure/stat_keeper.h"

// Turns the three numbers into a line rate and stores it with the MTU as the keeper's maxrx and
// maxiplen. The words are read in order through one shared cursor, so the three reads must not be
// swapped. The first bad number ends the call with a single message and leaves the keeper
// untouched. With noset the same comparisons and report run, and just the two stores are skipped.
void rx_speed_calibrate(stat_keeper& k, cl::tracer* out, const char16_t* arguments, bool noset)
{
    const char16_t* cursor = arguments;
    const int64_t tcp_speed = cl::str_to_int64(std::u16string(command_word(cursor)), false);
    const uint32_t ip_mtu = cl::str_to_uint(std::u16string(command_word(cursor)), false);
    const uint32_t overhead = cl::str_to_uint(std::u16string(command_word(cursor)), false);
    if (tcp_speed < 1000) {
        cl::trace_write(out, cl::format("rx speed %? too low!\n", tcp_speed));
        return;
    }
    if (overhead < 40 || overhead > 200 || overhead >= ip_mtu) {
        cl::trace_write(out, cl::format("bad value %? for overhead!\n", overhead));
        return;
    }
    // Keeps ip_mtu - overhead at 28 or more, so the division below can neither hit zero nor wrap.
    if (ip_mtu < overhead + 28 || ip_mtu > 65535) {
        cl::trace_write(out, cl::format("ip mtu value of %? invalid!\n", ip_mtu));
        return;
    }
    // Scales payload up to whole IP packets: 1000000 bytes/s with MTU 1500 and overhead 40 gives
    // 1000000 * 1500 / 1460 = 1027397.
    const uint64_t ip_speed = uint64_t(tcp_speed) * ip_mtu / (ip_mtu - overhead);
    const uint32_t line_speed =
        k.estimator ? k.estimator->ip_to_line_rate(1, uint32_t(ip_speed), ip_mtu) : uint32_t(ip_speed);
    std::string t = cl::format("tcp-speed = %?\nip-speed = %?\nestimator speed = %?\n", tcp_speed, ip_speed, line_speed);
    const char* word = noset ? "NOT " : "";
    if (noset)
        t += "values not_set set in driver!\n";
    if (line_speed == k.maxrx) {
        t += cl::format("maxrx left unchanged at %?\n", k.maxrx);
    } else {
        // Built before the store, because the text shows the old maxrx.
        t += cl::format("maxrx %?changed from %? to %?\n", word, k.maxrx, line_speed);
        if (!noset)
            k.maxrx = line_speed;
    }
    if (ip_mtu != k.maxiplen) {
        t += cl::format("maxiplen %?changed from %? to %?\n", word, k.maxiplen, ip_mtu);
        if (!noset)
            k.maxiplen = ip_mtu;
    } else {
        t += cl::format("maxiplen left unchanged at %?\n", k.maxiplen);
    }
    cl::trace_write(out, t);
}
