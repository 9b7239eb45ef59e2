// wifi_channels.cpp: the channel recommendation of the 2.4 GHz band and the
// frequency use of the visible networks, each network name counted once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>

#include "common/format/format.h"
#include "common/json/json.h"
#include "common/trace/tracer.h"
#include "dll/service/wlan_info.h"

namespace velkond {

namespace {

using namespace wlan;

// Ranks the 14 channels from least to most received power, and separately lists the visible
// networks as JSON. Both functions pass a visitor to the same walk over the BSS entries and keep
// the first entry of an SSID. The walk calls the API's function pointers unchecked, so both test
// for the API first.
constexpr uint32_t band_start_mhz = 2400;
// Cell 0 is 2400 MHz. The channel table runs from 2401 to 2495, which are cells 1 to 95, so the
// indexing stays inside the array.
constexpr size_t band_width_mhz = 100;

// Opens a client, walks every BSS entry of every interface in list order and
// closes it again; false (nothing walked) when the client or the interface
// list cannot be had, which is traced.
bool walk_bss_entries(const std::function<void(const bss_entry&)>& visit)
{
    const wlan_functions& api = wlan_api();
    uint32_t negotiated = 0;
    client_handle client = nullptr;
    if (const uint32_t e = api.open_handle.as<wlan_open_handle_fn>()(2, nullptr, &negotiated, &client)) {
        cl::trace_write(&cl::msg_tracer, cl::format("WlanOpenHandle error %?\n", e));
        return false;
    }
    void* list = nullptr;
    const uint32_t e = api.enum_interfaces.as<wlan_enum_interfaces_fn>()(client, nullptr, &list);
    if (e != 0 || !list) {
        cl::trace_write(&cl::msg_tracer, cl::format("WlanEnumInterfaces error %?\n", e));
        if (list) api.free_memory.as<wlan_free_memory_fn>()(list);
        api.close_handle.as<wlan_close_handle_fn>()(client, nullptr);
        return false;
    }
    const auto* interfaces = static_cast<const interface_info_list*>(list);
    for (uint32_t i = 0; i < interfaces->number_of_items; ++i) {
        bss_list* bss = nullptr;
        // BSS type 3 asks for any type. An interface without a list is skipped, and the walk still
        // counts as successful.
        if (api.get_network_bss_list.as<wlan_get_network_bss_list_fn>()(
                client, &interfaces->info[i].interface_guid, nullptr, 3, 0, nullptr, &bss) != 0 || !bss) {
            continue;
        }
        // The entry lives in the list freed just below, so a visitor must copy what it wants to
        // keep.
        for (uint32_t k = 0; k < bss->number_of_items; ++k) visit(bss->entries[k]);
        api.free_memory.as<wlan_free_memory_fn>()(bss);
    }
    api.free_memory.as<wlan_free_memory_fn>()(list);
    api.close_handle.as<wlan_close_handle_fn>()(client, nullptr);
    return true;
}

// True the first time an SSID is seen in this call.
bool first_sight(std::set<std::string>& seen, const dot11_ssid& ssid)
{
    // The SSID has no terminator and may hold zero bytes, so the length decides, capped at 32.
    // Hidden networks of length 0 share one empty key.
    const std::string bytes(reinterpret_cast<const char*>(ssid.ssid), std::min<uint32_t>(ssid.length, 32));
    return seen.insert(bytes).second;
}

double channel_sum(const double (&power)[band_width_mhz], const wifi_channel& c)
{
    double sum = 0;
    for (uint32_t f = c.lowest; f <= c.highest; ++f) sum += power[f - band_start_mhz];
    return sum;
}

}  // namespace

void wifi_channel_recommendation(std::vector<uint32_t>& out)
{
    // Results are appended, so the caller supplies an empty vector if it wants these alone. A
    // failed walk appends nothing.
    if (!wlan_api_available()) {
        out.push_back(0);
        return;
    }
    double power[band_width_mhz] = {};
    std::set<std::string> seen;
    uint32_t entries = 0;
    const bool walked = walk_bss_entries([&](const bss_entry& b) {
        ++entries;
        if (!first_sight(seen, b.ssid)) return;
        const int channel = channel_of_frequency(b.center_frequency);
        if (channel == 0 || b.rssi == 0) return;
        // Converts dBm to milliwatts, because powers add up and decibels do not: -50 gives 0.00001
        // and -60 a tenth of that.
        const double mw = std::pow(10.0, b.rssi / 10.0);
        const wifi_channel& c = wifi_channel_table[channel - 1];
        for (uint32_t f = c.lowest; f <= c.highest; ++f) power[f - band_start_mhz] += mw;
    });
    if (!walked) return;
    if (entries < 2) {
        out.push_back(0);
        return;
    }
    bool any = false;
    for (double p : power) any = any || p != 0;
    if (!any) {
        // Entries were found, but none of them put power into the band.
        out.push_back(999);
        return;
    }
    bool taken[14] = {};
    // Each round takes the smallest sum among the channels left, and a tie goes to the lower
    // number. With power on channel 1 alone, 6 to 14 come first with sum 0, followed by 5, 4, 3, 2
    // and 1 as the overlap grows.
    for (int round = 0; round < 14; ++round) {
        int best = -1;
        double best_sum = 0;
        for (int n = 0; n < 14; ++n) {
            if (taken[n]) continue;
            const double sum = channel_sum(power, wifi_channel_table[n]);
            if (best < 0 || sum < best_sum) {
                best = n;
                best_sum = sum;
            }
        }
        taken[best] = true;
        out.push_back(uint32_t(best + 1));
    }
}

std::string wifi_freq_usage_json()
{
    if (!wlan_api_available()) return "[]";
    cl::jformat j(true);
    std::set<std::string> seen;
    j.add(cl::jbracket_open);
    const bool walked = walk_bss_entries([&](const bss_entry& b) {
        if (!first_sight(seen, b.ssid)) return;
        const std::string name(reinterpret_cast<const char*>(b.ssid.ssid), std::min<uint32_t>(b.ssid.length, 32));
        const uint32_t frequency = b.center_frequency;
        // An RSSI of -55 dBm is written as 45.
        const int64_t strength = int64_t(b.rssi) + 100;
        j.add(cl::jbrace_open)
            .add(cl::jnv("n", name))
            .add(cl::jnv("f", frequency))
            .add(cl::jnv("s", strength))
            .add(cl::jbrace_close);
    });
    // Drops the array begun above, which was never closed.
    if (!walked) return "[]";
    j.add(cl::jbracket_close);
    return j.str();
}

}  // namespace velkond
