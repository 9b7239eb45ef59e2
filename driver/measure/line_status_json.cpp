// line_status_json.cpp: the port's connection status document ("speed_info"
// and the status programs): the line parameters with their unit texts, the
// method, pinger, volumes, online time and ping counts, the shaping state.
#include "driver/measure/stat_keeper.h"

#include <utility>

#include "common/format/format.h"
#include "common/format/value_text.h"
#include "common/json/json.h"
#include "common/sysinfo/os_info.h"
#include "common/text/convert.h"
#include "driver/classify/rules/analysis_access.h"
#include "driver/control/version_text.h"
#include "driver/measure/pinger.h"

namespace {

using number_text = std::pair<uint64_t, std::string>;

// Turns a keeper's line parameters into one document of named values. Rates, volumes and online
// time travel as pairs of the plain number and its unit text, so a reader can compute with one and
// display the other. connection_status_json first computes the values into locals, then adds them
// in a fixed order, and lets the regulator append its own rows before the closing brace. The
// keeper is only read.
number_text rate_pair(uint64_t v)
{
    return {v, cl::format_units(v, cl::units_decimal | cl::units_digits(4)) + "bytes/s"};
}

number_text volume_pair(uint64_t v)
{
    return {v, cl::format_units(v, cl::units_digits(4)) + "bytes/s"};
}

}  // namespace

std::string stat_keeper::connection_status_json(uint32_t port, bool json, bool raw) const
{
    const cl::os_info& os = cl::os_record();
    const std::string version = product_version_text(), os_name = cl::to_utf8(std::u16string(os.windows_name));
    const std::string os_version = cl::to_utf8(os.version_text);
    const number_text tx_raw = rate_pair(maxtxraw), tx_acked = rate_pair(maxtxacked), rx = rate_pair(maxrx),
                      curr_rx = rate_pair(curr_max_rx), curr_tx = rate_pair(curr_max_tx);
    const number_text v_tx = volume_pair(voltxraw), v_acked = volume_pair(voltxacked), v_rx = volume_pair(volrx),
                      v_lso = volume_pair(vollso), v_rsc = volume_pair(volrsc);
    // The text half is cut to two duration parts; the number half keeps the full value.
    const number_text used = {time_used, cl::duration_to_string(time_used, cl::duration_parts(2))};
    // Microseconds are rounded to the nearest millisecond by adding half a unit first: 12,499
    // gives 12 and 12,500 gives 13.
    const uint32_t min_delay = uint32_t(mindelay + 500) / 1000, vari = uint32_t(variance + 500) / 1000;
    // The averaging time goes from microseconds to whole seconds, also rounded: 1,500,000 gives 2.
    // It is widened before the addition so that a large value cannot wrap.
    const uint32_t averager = uint32_t((uint64_t(avg_time) + 500000) / 1000000);
    const std::string method_name = estimator_method_name(method());
    const std::string pinger_text = pinger ? pinger->pinger_name() : "none";
    // Tenths of a percent as a bare integer, so 3 pongs for 4 pings appear as 750. With no pings
    // sent the ratio is 0, which also avoids the division by zero.
    const uint64_t ratio = ping_cnt ? uint64_t(pong_cnt) * 1000 / ping_cnt : 0;
    // Without the shared block the state is an empty string, but its row is still written, so the
    // set of keys up to here does not depend on the port's condition.
    const std::string state = shared_stats ? shaping_state_text(shared_stats, true, regulator && regulator->fixed) : std::string();
    cl::jformat j(json, raw);
    j.add(cl::jbrace_open)
        .add(cl::jnv("Port", port))
        .add(cl::jnv("Korvalune Version", version))
        .add(cl::jnv("Windows Name", os_name))
        .add(cl::jnv("Windows Version", os_version))
        .add(cl::jnv("Maximum Raw Send Speed", tx_raw))
        .add(cl::jnv("Maximum Acked Send Speed", tx_acked))
        .add(cl::jnv("Maximum Receive Speed", rx))
        .add(cl::jnv("Minimum Delay", min_delay))
        .add(cl::jnv("Delay Variance", vari))
        .add(cl::jnv("Delay Variance Fixed", vari_fixed))
        .add(cl::jnv("Current Maximum Receive Speed", curr_rx))
        .add(cl::jnv("Current Maximum Send Speed", curr_tx))
        .add(cl::jnv("Traffic Counting Method", method_name))
        .add(cl::jnv("Pinger", pinger_text))
        .add(cl::jnv("Averager Time", averager))
        .add(cl::jnv("Total Raw Sent Volume", v_tx))
        .add(cl::jnv("Total Acked Sent Volume", v_acked))
        .add(cl::jnv("Total Received Volume", v_rx))
        .add(cl::jnv("Total LSO Volume", v_lso))
        .add(cl::jnv("Total RSC Volume", v_rsc))
        .add(cl::jnv("Total Time Used", used))
        .add(cl::jnv("Total Time Used authoritative", time_used_authoritative))
        .add(cl::jnv("Inhibit Bridged", inhibit_bridged))
        .add(cl::jnv("Maximum IP Length", maxiplen))
        .add(cl::jnv("Pings Sent", ping_cnt))
        .add(cl::jnv("Pongs Received", pong_cnt))
        .add(cl::jnv("Pongs Received Ratio", ratio))
        .add(cl::jnv("Traffic Shaping Status", state))
        .add(cl::jnewline);
    // The regulator's rows must come before the closing brace to belong to the same object. A port
    // without a regulator simply lacks them.
    if (regulator)
        regulator->status_table(j, stat_keeper_regulator_line(*this));
    j.add(cl::jbrace_close);
    return j.str();
}
