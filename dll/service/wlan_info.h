// wlan_info.h: the wireless LAN interfaces as the WLAN API reports them: its
// late-bound functions, the readable names of its values, the 2.4 GHz
// channel table, the JSON description of every interface, and the channel
// recommendation and frequency use built on the same calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/dll/dll_cache.h"
#include "platform/wlan/wlan_client.h"

namespace velkond {

// The eight functions of "wlanapi.dll", bound on first use for the process.
struct wlan_functions {
    cl::static_dll_func open_handle{u"wlanapi.dll", "WlanOpenHandle"};
    cl::static_dll_func enum_interfaces{u"wlanapi.dll", "WlanEnumInterfaces"};
    cl::static_dll_func get_available_network_list{u"wlanapi.dll", "WlanGetAvailableNetworkList"};
    cl::static_dll_func free_memory{u"wlanapi.dll", "WlanFreeMemory"};
    cl::static_dll_func query_interface{u"wlanapi.dll", "WlanQueryInterface"};
    cl::static_dll_func get_network_bss_list{u"wlanapi.dll", "WlanGetNetworkBssList"};
    cl::static_dll_func close_handle{u"wlanapi.dll", "WlanCloseHandle"};
    cl::static_dll_func get_interface_capability{u"wlanapi.dll", "WlanGetInterfaceCapability"};
};
const wlan_functions& wlan_api();

// True when all eight functions are bound.
bool wlan_api_available();

struct wifi_channel {
    uint32_t lowest, centre, highest;   // MHz
};
// Channels 1 to 14 at indexes 0 to 13.
extern const wifi_channel wifi_channel_table[14];
// The channel whose centre is the frequency (kHz, rounded down to MHz); 0 for none.
int channel_of_frequency(uint32_t khz);

// WlanQueryInterface's data when the call succeeded with at least 4 bytes
// (368 for the statistics); else none, and a short answer is freed.
void* query_interface_dword(wlan::client_handle client, const wlan::guid& interface_guid, uint32_t opcode);
void* query_interface_statistics(wlan::client_handle client, const wlan::guid& interface_guid, uint32_t opcode);

std::string auth_algorithm_name(int32_t value);
std::string bss_type_name(int32_t value);
std::string cipher_algorithm_name(int32_t value);
std::string phy_type_name(int32_t value);

// The JSON description of every interface; false (out untouched) without the
// WLAN API or a client handle, false with the document as far as built when
// the interface list or the last interface's BSS list was not obtained.
bool wifi_info_json(std::u16string& out);

// The 14 channels of the 2.4 GHz band from the least to the most used; 0 with
// fewer than two networks seen or without the WLAN API, 999 when no network
// adds power; nothing when the client cannot be opened or the interfaces listed.
void wifi_channel_recommendation(std::vector<uint32_t>& out);
// Each visible network once: [{"n":ssid,"f":kHz,"s":rssi+100},...]; "[]" on failure.
std::string wifi_freq_usage_json();

}  // namespace velkond
