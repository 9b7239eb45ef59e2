// var_regulator_io.cpp: what the send-speed regulator keeps per link in
// data.ini (the section after the port's with "-2"), its per-port
// variables and the members it adds to the port's connection status.
#include "driver/shaping/var_regulator.h"

#include <memory>
#include <string>
#include <utility>

#include "common/format/format.h"
#include "common/format/value_text.h"
#include "common/ini/cached_ini.h"
#include "common/json/json.h"
#include "common/text/number_scan.h"
#include "common/time/packed_time.h"
#include "driver/control/var_handlers.h"
#include "driver/control/var_table.h"
#include "driver/control/version_text.h"

namespace {

// Connects the regulator's tunable fields with three outside views: the variable table, where they
// can be changed while running, the ini section that load reads and save writes, and the port's
// status. The handlers work on pointers into the live regulator, so unregister_vars has to run
// before the object goes away. Delay targets are held in microseconds and turned into milliseconds
// just for the status. A target set through the table clears delay_auto, while load assigns the
// fields directly and so keeps the saved flag.
constexpr int listed = 1, hidden = 0;

// A delay target set by hand: the automatic targets stop.
class var_handler_delay_val final : public var_type_handler<uint32_t> {
public:
    var_handler_delay_val(uint32_t* value, bool* delay_auto)
        : var_type_handler<uint32_t>(value, listed, scan_k), delay_auto(delay_auto)
    {
    }
    // One flag covers the four targets, so setting tx_width alone also ends the automatic values
    // of the other three.
    void changed(uint32_t) override { *delay_auto = false; }

    bool* delay_auto;
};

// Switching the automatic targets (on) sets them at once.
class var_handler_delay_auto final : public var_type_handler<bool> {
public:
    explicit var_handler_delay_auto(var_regulator* regulator)
        : var_type_handler<bool>(&regulator->delay_auto, listed, scan_kk), regulator(regulator)
    {
    }
    void changed(uint32_t) override
    {
        // A regulator without a port has no current line to read, so auto_delays then gets a
        // default regulator_line.
        regulator->auto_delays(regulator->port ? regulator->port->current_line() : regulator_line{});
    }

    var_regulator* regulator;
};

template <typename H, typename... A>
void add(var_table& t, const char16_t* name, A&&... args)
{
    // The table receives the handler in a unique_ptr; the arguments after the name go to the
    // constructor of H.
    var_table_insert(t, name, std::unique_ptr<var_type_handler_base>(new H(std::forward<A>(args)...)));
}

// Has to list the same names register_vars adds: one left out would stay in the table with a
// pointer into the regulator.
constexpr const char16_t* own_names[] = {u"min_speed", u"tx_bounce_cnt", u"tx_width", u"tx_delay",
                                         u"rx_width",  u"rx_delay",      u"delay_auto"};

uint32_t ms_of(uint64_t us)
{
    // Rounds half up: 1499 µs gives 1 and 1500 µs gives 2. The 64-bit parameter lets callers pass
    // a sum of several 32-bit figures.
    return uint32_t((us + 500) / 1000);
}

const char* calibration_word(uint32_t percent)
{
    // Each bound belongs to the better word: 84 is Weak, 85 is Ok.
    return percent < 50 ? "Poor" : percent < 85 ? "Weak" : percent < 95 ? "Ok" : percent < 99 ? "Good" : "Perfect";
}

}  // namespace

std::string regulator_speed_text(uint32_t rate)
{
    return cl::format_units(rate, cl::units_decimal | cl::units_digits(4) | cl::units_no_blank);
}

void var_regulator::register_vars(var_table& t)
{
    regulator_base::register_vars(t);
    // The lower limit of 500 matches the floor load applies to the saved value.
    add<var_type_handler_limited<uint32_t>>(t, u"min_speed", &min_speed, hidden, scan_k, 500u, 134'217'727u);
    add<var_type_handler<uint32_t>>(t, u"tx_bounce_cnt", &tx_bounce_cnt, listed, scan_k);
    add<var_handler_delay_val>(t, u"tx_width", &tx_width, &delay_auto);
    add<var_handler_delay_val>(t, u"tx_delay", &tx_delay, &delay_auto);
    add<var_handler_delay_val>(t, u"rx_width", &rx_width, &delay_auto);
    add<var_handler_delay_val>(t, u"rx_delay", &rx_delay, &delay_auto);
    add<var_handler_delay_auto>(t, u"delay_auto", this);
}

void var_regulator::unregister_vars(var_table& t)
{
    for (const char16_t* name : own_names)
        var_table_remove(t, name);
    regulator_base::unregister_vars(t);
}

void var_regulator::load(cl::cached_ini& ini, std::u16string_view section)
{
    // def is used when the key is absent. The width and delay calls pass the field's present
    // value, so a missing key leaves it as it was.
    const auto get = [&](const char16_t* key, uint32_t def) {
        std::u16string v;
        return ini.get_string(section, key, v) ? cl::str_to_uint(v, false) : def;
    };
    txspeed = get(u"TxSpeed", regulator_unlimited);
    min_speed = std::max<uint32_t>(get(u"min_speed", 4000), 500);
    tx_bounce_cnt = get(u"tx_bounce_cnt", 0);
    tx_width = get(u"tx_width", tx_width);
    tx_delay = get(u"tx_delay", tx_delay);
    rx_width = get(u"rx_width", rx_width);
    rx_delay = get(u"rx_delay", rx_delay);
    delay_auto = get(u"delay_auto", delay_auto) != 0;
    fixed = get(u"Fixed", 0) != 0;
}

void var_regulator::save(cl::cached_ini& ini, std::u16string_view section, bool flush) const
{
    const auto put = [&](const char16_t* key, uint64_t v) { ini.put_string(section, key, cl::format(u"%?", v), flush); };
    put(u"min_speed", min_speed);
    put(u"tx_bounce_cnt", tx_bounce_cnt);
    put(u"tx_width", tx_width);
    put(u"tx_delay", tx_delay);
    put(u"rx_width", rx_width);
    put(u"rx_delay", rx_delay);
    put(u"delay_auto", delay_auto ? 1 : 0);
    put(u"TxSpeed", txspeed);
    put(u"Fixed", fixed ? 1 : 0);
    std::string now;
    cl::time_now_text(now);
    // Information for a reader of the ini file: load does not read this key back.
    ini.put_string(section, u"SaveTime", cl::format(u"%? %?", now, product_version_text()), flush);
}

void var_regulator::status_table(cl::jformat& out, const regulator_line& line) const
{
    const bool coop = port && port->coop_mode();
    // As the port's other rates in its status: a blank before the letter.
    const std::string speed = cl::format_units(txspeed, cl::units_decimal | cl::units_digits(4)) + "bytes/s" +
                              (fixed ? " (fixed)" : "");
    // With tx_delay 10000, tx_width 5000 and a variance of 2000 this gives 10 to 17 ms. The cast
    // makes the whole sum 64-bit, so large settings do not wrap.
    const uint32_t tx_min = ms_of(tx_delay), tx_max = ms_of(uint64_t(line.variance) + tx_width + tx_delay);
    // In cooperative mode neither variance nor width is added, so both receive figures are equal:
    // 20 and 20 ms for an rx_delay of 20000.
    const uint32_t rx_min = ms_of(rx_delay), rx_max = ms_of((coop ? 0 : uint64_t(line.variance) + rx_width) + rx_delay);
    const uint32_t done = calibrated(line);
    out.add(cl::jnv("Current Send Speed", speed));
    // With option set the delays go out as plain numbers; otherwise they are joined into texts
    // such as "Fixed to 10-17 ms".
    if (out.option) {
        out.add(cl::jnv("Send Delay Minimum", tx_min))
            .add(cl::jnv("Send Delay Maximum", tx_max))
            .add(cl::jnv("Receive Delay Minimum", rx_min))
            .add(cl::jnv("Receive Delay Maximum", rx_max))
            .add(cl::jnv("Calibration Done", done));
        return;
    }
    const char* prefix = delay_auto ? "" : "Fixed to ";
    const std::string send = cl::format("%?%?-%? ms", prefix, tx_min, tx_max);
    const std::string receive = cl::format("%?%?-%? ms", prefix, rx_min, rx_max);
    const std::string calibration = cl::format("%?%% (%?)", done, calibration_word(done));
    out.add(cl::jnv("Send Delay", send)).add(cl::jnv("Receive Delay", receive)).add(cl::jnv("Calibration Done", calibration));
}
