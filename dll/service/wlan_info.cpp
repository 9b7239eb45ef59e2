// wlan_info.cpp: the JSON description of the wireless LAN interfaces, the
// readable names of the WLAN API's values and the 2.4 GHz channel table.
#include "dll/service/wlan_info.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "common/format/format.h"
#include "common/json/json.h"
#include "common/text/convert.h"
#include "platform/wlan/simulated_adapter.h"

namespace velkond {

namespace {

// Describes the wireless interfaces as nested JSON: interface, then BSS entry, then the available
// networks with the same SSID. One client handle is opened for the whole document and passed down
// through the writers, which leave a field out when its query yields nothing. Buffers from the API
// go into a wlan_memory, so they are freed on early returns too. The helpers call the API's
// function pointers unchecked, so the entry point tests for the API first. The channel table and
// its lookup also serve the channel recommendation.
constexpr uint32_t client_version = 2;
constexpr uint32_t available_network_flags = 3;   // ad-hoc profiles and manual hidden-network profiles
// This and the next three limits match the fixed array sizes of the WLAN structures. Counts read
// from API buffers are cut to them before a loop, so that a wrong count cannot lead past an array.
constexpr uint32_t max_phys = 64;
constexpr uint32_t max_network_phys = 8;
constexpr uint32_t max_rates = 126;
constexpr uint32_t max_ssid = 32;

using namespace wlan;

// The API's state value is the index here, so the order is fixed. The same holds for the other
// plain name tables below.
const char* const interface_state_names[] = {"Not ready",    "Connected",   "Ad hoc network formed", "Disconnecting",
                                             "Disconnected", "Associating", "Discovering",           "Authenticating"};
const char* const interface_type_names[] = {"Emulated 802.11", "Native 802.11", "Invalid"};
const char* const radio_state_names[] = {"Unknown", "On", "Off"};
// The API's values start at 1. The first entry fills slot 0, so that 1 finds "Infrastructure".
const char* const bss_type_names[] = {"(0)", "Infrastructure", "Ad hoc", "Any"};
const char* const phy_type_names[] = {"Unknown", "FHSS", "DSSS", "IR", "OFDM", "HRDSSS", "ERP"};
const char* const auth_names[] = {"(0)", "Open", "Shared key", "WPA", "WPA PSK", "WPA None", "RSNA", "RSNA PSK"};
// Cipher values are sparse and jump from 5 to 256, so they are looked up by key instead of serving
// as an index.
struct cipher_name {
    int32_t key;
    const char* name;
};
const cipher_name cipher_names[] = {{0, "None"}, {1, "WEP40"},   {2, "TKIP"}, {4, "CCMP"},
                                    {5, "WEP104"}, {256, "WPA/RSN use group"}, {257, "WEP"}};

// N comes from the array itself, so a longer table needs no change here. A negative value or one
// past the end is shown as a number: PHY type 7 gives "(7)".
template <size_t N>
std::string indexed_name(const char* const (&names)[N], int32_t value)
{
    if (value >= 0 && size_t(value) < N) return names[value];
    return "(" + std::to_string(value) + ")";
}

// What the interface list and each query result need: freed with
// WlanFreeMemory whatever path the caller leaves by.
struct wlan_memory {
    void* p = nullptr;
    wlan_memory() = default;
    explicit wlan_memory(void* p) : p(p) {}
    ~wlan_memory()
    {
        // The pointer may be null, because callers hand over a result even after the call that
        // should have filled it has failed.
        if (p) wlan_api().free_memory.as<wlan_free_memory_fn>()(p);
    }
    // A copy would free the same buffer a second time.
    wlan_memory(const wlan_memory&) = delete;
    wlan_memory& operator=(const wlan_memory&) = delete;
};

// Returns the result buffer when the call succeeded with at least minimum bytes, and the caller
// then has to free it. In all other cases a buffer that was returned is freed here and the result
// is null. Callers can therefore read minimum bytes without checking the size; size_out is set on
// success alone.
void* query_interface_min(client_handle client, const guid& interface_guid, uint32_t opcode, uint32_t minimum,
                          uint32_t* size_out = nullptr)
{
    uint32_t size = 0;
    void* data = nullptr;
    const uint32_t e = wlan_api().query_interface.as<wlan_query_interface_fn>()(client, &interface_guid, opcode,
                                                                               nullptr, &size, &data, nullptr);
    if (e == 0 && data && size >= minimum) {
        if (size_out) *size_out = size;
        return data;
    }
    if (data) wlan_api().free_memory.as<wlan_free_memory_fn>()(data);
    return nullptr;
}

uint32_t read_u32(const void* p)
{
    uint32_t v;
    // Copying the bytes makes no demand on the buffer's alignment or type.
    std::memcpy(&v, p, 4);
    return v;
}

std::string guid_text(const guid& g)
{
    // The first two bytes of data4 form the fourth group and the other six the last one, which
    // gives the usual 8-4-4-4-12 form without braces.
    return cl::format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, uint32_t(g.data2),
                      uint32_t(g.data3), uint32_t(g.data4[0]), uint32_t(g.data4[1]), uint32_t(g.data4[2]),
                      uint32_t(g.data4[3]), uint32_t(g.data4[4]), uint32_t(g.data4[5]), uint32_t(g.data4[6]),
                      uint32_t(g.data4[7]));
}

std::string mac_text(const uint8_t* m)
{
    return cl::format("%02x:%02x:%02x:%02x:%02x:%02x", uint32_t(m[0]), uint32_t(m[1]), uint32_t(m[2]),
                      uint32_t(m[3]), uint32_t(m[4]), uint32_t(m[5]));
}

std::string ssid_text(const dot11_ssid& s)
{
    // The name is not zero-terminated, so the capped length decides how many bytes are taken. They
    // are passed on as they are, whatever their encoding.
    return std::string(reinterpret_cast<const char*>(s.ssid), std::min(s.length, max_ssid));
}

bool same_ssid(const dot11_ssid& a, const dot11_ssid& b)
{
    // The length tests come first and keep the comparison inside both 32-byte arrays. Two empty
    // SSIDs are equal, so hidden networks match each other.
    return a.length == b.length && a.length <= max_ssid && std::memcmp(a.ssid, b.ssid, a.length) == 0;
}

std::u16string rates_text(const rate_set& rates, bool basic)
{
    std::u16string out;
    // The length is in bytes and a rate takes two, hence the division.
    const uint32_t n = std::min(rates.length / 2, max_rates);
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t r = rates.rates[i];
        // The top bit marks a basic rate. One call lists the rates that have it and another those
        // without, so a rate appears in one of the two texts.
        if (bool(r & 0x8000) != basic) continue;
        if (!out.empty()) out += u", ";
        // The low 15 bits count steps of 0.5 Mbps, and the mask removes the basic bit after the
        // shift. 0x800B is a basic rate of 11 steps: 11 >> 1 is 5 and the odd bit adds ".5",
        // giving "5.5 Mbps".
        out += cl::format(u"%?%? Mbps", uint32_t((r >> 1) & 0x3FFF), (r & 1) ? u".5" : u"");
    }
    return out;
}

// The document and the values it points at until they are written.
struct doc {
    cl::jformat j{true};

    template <typename T>
    void put(const char* name, const T& value)
    {
        j.add(cl::jnv<T>(name, value));
    }
    void text(const char* name, const std::string& value) { put(name, value); }
    void wtext(const char* name, const std::u16string& value) { put(name, value); }
};

void write_capability(doc& d, client_handle client, const interface_info& i)
{
    interface_capability* c = nullptr;
    if (wlan_api().get_interface_capability.as<wlan_get_interface_capability_fn>()(client, &i.interface_guid,
                                                                                   nullptr, &c) != 0 || !c) {
        return;
    }
    // Takes over the buffer right after the check, so it is freed when the function ends.
    wlan_memory owner(c);
    d.text("Interface Type", indexed_name(interface_type_names, c->interface_type));
    d.text("802.11d", c->dot11d_supported ? "Yes" : "No");
    d.put("Max. SSIDs", c->max_desired_ssid_list_size);
    d.put("Max. BSSIDs", c->max_desired_bssid_list_size);
    std::string phys;
    for (uint32_t k = 0; k < std::min(c->number_of_supported_phys, max_phys); ++k)
        phys += (k ? " " : "") + phy_type_name(c->phy_types[k]);
    d.text("Supported PHY types", phys);
}

// Writes the on text for any non-zero value. When the query fails the field is missing, which
// keeps "unknown" apart from "off".
void write_flag(doc& d, client_handle client, const interface_info& i, uint32_t opcode, const char* name,
                const char* on, const char* off)
{
    if (void* p = query_interface_dword(client, i.interface_guid, opcode)) {
        wlan_memory owner(p);
        d.text(name, read_u32(p) ? on : off);
    }
}

void write_statistics(doc& d, client_handle client, const interface_info& i)
{
    uint32_t size = 0;
    // Demanding the whole structure makes the reads of the unicast and multicast counters below
    // valid.
    void* p = query_interface_min(client, i.interface_guid, intf_statistics, sizeof(statistics), &size);
    if (!p) return;
    wlan_memory owner(p);
    const auto* s = static_cast<const statistics*>(p);
    const mac_frame_statistics& u = s->mac_ucast_counters;
    const mac_frame_statistics& m = s->mac_mcast_counters;
    d.put("Frames RX", u.received_frame_count);
    d.put("Frames TX", u.transmitted_frame_count);
    d.put("Frames decrypted", u.decrypt_success_count);
    d.put("Frames decrypt failed", u.decrypt_failure_count);
    d.put("Mcast Frames RX", m.received_frame_count);
    d.put("Mcast Frames TX", m.transmitted_frame_count);
    d.put("Mcast Frames decrypted", m.decrypt_success_count);
    d.put("Mcast Frames decrypt failed", m.decrypt_failure_count);
    // Only the PHY entries that the returned data really holds are read.
    const uint32_t room = uint32_t((size - offsetof(statistics, phy_counters)) / sizeof(phy_frame_statistics));
    // The size is at least that of the structure, so subtracting the offset above cannot wrap. The
    // division drops an incomplete entry at the end of the buffer.
    const uint32_t n = std::min(s->number_of_phys, room);
    for (uint32_t k = 0; k < n; ++k) {
        const std::string name = "PHY Counter " + std::to_string(k);
        d.put(name.c_str(), s->phy_counters[k].fcs_error_count);
    }
}

void write_settings(doc& d, client_handle client, const interface_info& i)
{
    write_flag(d, client, i, intf_autoconf_enabled, "Auto Conf", "Enabled", "Disabled");
    write_flag(d, client, i, intf_background_scan_enabled, "Background Scan", "Enabled", "Disabled");
    uint32_t size = 0;
    if (void* p = query_interface_min(client, i.interface_guid, intf_radio_state, sizeof(radio_state), &size)) {
        wlan_memory owner(p);
        const auto* r = static_cast<const radio_state*>(p);
        for (uint32_t k = 0; k < std::min(r->number_of_phys, max_phys); ++k) {
            const phy_radio_state& e = r->phy_radio_state[k];
            // Named after the PHY index that the entry reports, not after its position. Software
            // state 1 with hardware state 2 reads "SW On HW Off".
            const std::string name = "Radio State " + std::to_string(e.phy_index);
            d.text(name.c_str(), "SW " + indexed_name(radio_state_names, e.software_state) + " HW " +
                                     indexed_name(radio_state_names, e.hardware_state));
        }
    }
    if (void* p = query_interface_dword(client, i.interface_guid, intf_bss_type)) {
        wlan_memory owner(p);
        d.text("BSS Type", bss_type_name(int32_t(read_u32(p))));
    }
    if (void* p = query_interface_dword(client, i.interface_guid, intf_channel_number)) {
        wlan_memory owner(p);
        d.put("Channel", read_u32(p));
    }
    // The list is a 4-byte count followed by codes of 3 bytes. The minimum of 8 covers the count
    // and one code, and keeps size - 4 below from wrapping.
    if (void* p = query_interface_min(client, i.interface_guid, intf_supported_country_or_region_list, 8, &size)) {
        wlan_memory owner(p);
        const auto* l = static_cast<const country_or_region_list*>(p);
        // Takes the smaller of the stated count and what fits: 13 bytes hold (13 - 4) / 3 = 3
        // codes.
        const uint32_t n = std::min(l->number_of_items, (size - 4) / 3);
        std::string codes;
        for (uint32_t k = 0; k < n; ++k) {
            if (k) codes += ' ';
            // The codes have no terminator, so exactly 3 bytes are taken.
            codes.append(reinterpret_cast<const char*>(l->codes[k]), 3);
        }
        d.text("Regions/Countries", codes);
    }
    write_flag(d, client, i, intf_media_streaming_mode, "Media Streaming Mode", "On", "Off");
    if (void* p = query_interface_dword(client, i.interface_guid, intf_rssi)) {
        wlan_memory owner(p);
        // The value is a signed number in dBm: 0xFFFFFFCE has to come out as -50, not as
        // 4294967246.
        d.put("RSSI (dbm)", int32_t(read_u32(p)));
    }
    if (void* p = query_interface_dword(client, i.interface_guid, intf_current_operation_mode)) {
        wlan_memory owner(p);
        const uint32_t mode = read_u32(p);
        std::u16string text;
        // Several bits can be set together, and the table's order decides the order of the text:
        // 0xC gives "EXT_AP, EXT_STATION". Bits without an entry add nothing, so the text may be
        // empty.
        const std::pair<uint32_t, const char16_t*> bits[] = {
            {0x8, u"EXT_AP"}, {0x4, u"EXT_STATION"}, {0x80000000u, u"MONITOR"}};
        for (const auto& [bit, name] : bits) {
            if (!(mode & bit)) continue;
            if (!text.empty()) text += u", ";
            text += name;
        }
        d.wtext("Current Operation Mode", text);
    }
    write_flag(d, client, i, intf_supported_safe_mode, "Supported Safe Mode", "Yes", "No");
    write_flag(d, client, i, intf_certified_safe_mode, "Certified Safe Mode", "Yes", "No");
    write_statistics(d, client, i);
}

void write_available(doc& d, const available_network& a)
{
    d.j.add(cl::jbrace_open);
    d.text("Connectable", a.network_connectable == 1 ? "yes" : "no");
    // The reason is written just for a network that cannot be joined.
    if (a.network_connectable == 0) d.put("Reason", a.not_connectable_reason);
    std::u16string phys;
    for (uint32_t k = 0; k < std::min(a.number_of_phy_types, max_network_phys); ++k) {
        if (k) phys += u", ";
        phys += cl::to_wide(phy_type_name(a.phy_types[k]));
    }
    d.wtext("PHY types", phys);
    d.text("Security", a.security_enabled ? "secure" : "open");
    d.text("DefaultAuth", auth_algorithm_name(a.default_auth_algorithm));
    d.text("DefaultCipher", cipher_algorithm_name(a.default_cipher_algorithm));
    // Bit 0 marks the network the interface is connected to. For the others the key is left out.
    if (a.flags & 1) d.text("Flags", "Connected");
    d.j.add(cl::jbrace_close);
}

// The available networks may be null, and then their array is missing from the object. If there is
// a list but no SSID in it matches, the array is present and empty.
void write_bss(doc& d, const bss_entry& b, const available_network_list* available)
{
    d.j.add(cl::jbrace_open);
    d.text("SSID", ssid_text(b.ssid));
    d.put("Phy ID", b.phy_id);
    d.text("MAC Address", mac_text(b.bssid));
    d.text("BSS Type", bss_type_name(b.bss_type));
    d.text("BSS PHY Type", phy_type_name(b.phy_type));
    d.put("RX Signal Strength", b.rssi);
    d.put("Link Quality", b.link_quality);
    d.text("Reg. Domain", b.in_reg_domain ? "Yes" : "No");
    d.put("Beacon Period", b.beacon_period);
    d.put("Timestamp", b.timestamp);
    d.put("Host Timestamp", b.host_timestamp);
    d.put("Capabilities", b.capability_information);
    d.put("Center Frequency", b.center_frequency);
    const int32_t channel = channel_of_frequency(b.center_frequency);
    // 0 means that the frequency is not in the 2.4 GHz table. An entry at 5180000 kHz therefore
    // has a centre frequency but no channel.
    if (channel != 0) d.put("Channel", channel);
    d.wtext("Basic Rates", rates_text(b.rates, true));
    d.wtext("Available Rates", rates_text(b.rates, false));
    if (available) {
        d.j.add(cl::jarray_open("Available Network"));
        // The search goes on after a match, because the list can hold more than one network with
        // the same SSID.
        for (uint32_t k = 0; k < available->number_of_items; ++k)
            if (same_ssid(available->network[k].ssid, b.ssid)) write_available(d, available->network[k]);
        d.j.add(cl::jbracket_close);
    }
    d.j.add(cl::jbrace_close);
}

// One interface object; false when its BSS list was not obtained.
bool write_interface(doc& d, client_handle client, const interface_info& i)
{
    const wlan_functions& api = wlan_api();
    d.j.add(cl::jbrace_open);
    // Finds the first zero, or the end of the array if there is none, so the string never reads
    // past the field.
    const size_t n = std::find(std::begin(i.description), std::end(i.description), u'\0') - std::begin(i.description);
    d.wtext("Description", std::u16string(i.description, n));
    d.text("Guid", guid_text(i.interface_guid));
    d.text("State", indexed_name(interface_state_names, i.state));
    write_capability(d, client, i);
    write_settings(d, client, i);
    bss_list* bss = nullptr;
    const bool bss_ok =
        api.get_network_bss_list.as<wlan_get_network_bss_list_fn>()(client, &i.interface_guid, nullptr, 3, 0,
                                                                      nullptr, &bss) == 0 && bss;
    // Without a BSS list the object still gets its description, settings and closing brace, so the
    // document stays well formed.
    if (bss_ok) {
        wlan_memory bss_owner(bss);
        available_network_list* available = nullptr;
        // The result code is not needed: the pointer starts as null, and write_bss leaves the
        // array out when it is still null.
        api.get_available_network_list.as<wlan_get_available_network_list_fn>()(
            client, &i.interface_guid, available_network_flags, nullptr, &available);
        wlan_memory available_owner(available);
        d.j.add(cl::jarray_open("BSS"));
        for (uint32_t k = 0; k < bss->number_of_items; ++k) write_bss(d, bss->entries[k], available);
        d.j.add(cl::jbracket_close);
    }
    d.j.add(cl::jbrace_close);
    return bss_ok;
}

}  // namespace

const wlan_functions& wlan_api()
{
    // A root given a simulated adapter has the library.
    [[maybe_unused]] static const bool offered = (wlan::offer_simulated_adapter(), true);
    // Statics in a function are set up in the order in which control reaches them, so the adapter
    // is offered before this table is built. Both steps run once, even when several threads make
    // the first call together.
    static const wlan_functions functions;
    return functions;
}

bool wlan_api_available()
{
    // One missing function makes the whole API count as unavailable. That is why code that has
    // passed this test can call any of the eight without a check.
    const wlan_functions& f = wlan_api();
    return f.open_handle && f.enum_interfaces && f.get_available_network_list && f.free_memory &&
           f.query_interface && f.get_network_bss_list && f.close_handle && f.get_interface_capability;
}

// A row holds the lowest, centre and highest MHz of a channel, 11 on either side of the centre,
// and row n belongs to channel n + 1. Centres are 5 MHz apart except for channel 14, which lies 12
// above channel 13.
const wifi_channel wifi_channel_table[14] = {
    {2401, 2412, 2423}, {2406, 2417, 2428}, {2411, 2422, 2433}, {2416, 2427, 2438}, {2421, 2432, 2443},
    {2426, 2437, 2448}, {2431, 2442, 2453}, {2436, 2447, 2458}, {2441, 2452, 2463}, {2446, 2457, 2468},
    {2451, 2462, 2473}, {2456, 2467, 2478}, {2461, 2472, 2483}, {2473, 2484, 2495}};

// The division brings kHz to the table's MHz: 2437000 becomes 2437, found in row 5, so the result
// is channel 6. The centre must match exactly; otherwise the result is 0, which is no valid
// channel.
int channel_of_frequency(uint32_t khz)
{
    const uint32_t mhz = khz / 1000;
    for (int n = 0; n < 14; ++n)
        if (wifi_channel_table[n].centre == mhz) return n + 1;
    return 0;
}

// On success the caller owns a buffer of at least 4 bytes and must free it with the API's free
// function. Null means that there is no usable value.
void* query_interface_dword(client_handle client, const guid& interface_guid, uint32_t opcode)
{
    return query_interface_min(client, interface_guid, opcode, 4);
}

// Has the same ownership rule as the function above, but the buffer holds at least a whole
// statistics structure.
void* query_interface_statistics(client_handle client, const guid& interface_guid, uint32_t opcode)
{
    return query_interface_min(client, interface_guid, opcode, sizeof(statistics));
}

std::string auth_algorithm_name(int32_t value) { return indexed_name(auth_names, value); }
std::string bss_type_name(int32_t value) { return indexed_name(bss_type_names, value); }
std::string phy_type_name(int32_t value) { return indexed_name(phy_type_names, value); }

std::string cipher_algorithm_name(int32_t value)
{
    // A value without an entry falls through to its number, so 6 gives "(6)".
    for (const cipher_name& c : cipher_names)
        if (c.key == value) return c.name;
    return "(" + std::to_string(value) + ")";
}

// Returns false with out untouched when the API is unavailable or no client can be opened. After
// that point out is always replaced, even when the result is false.
bool wifi_info_json(std::u16string& out)
{
    if (!wlan_api_available()) return false;
    const wlan_functions& api = wlan_api();
    uint32_t negotiated = 0;
    client_handle client = nullptr;
    if (api.open_handle.as<wlan_open_handle_fn>()(client_version, nullptr, &negotiated, &client) != 0) return false;
    void* list = nullptr;
    const bool listed = api.enum_interfaces.as<wlan_enum_interfaces_fn>()(client, nullptr, &list) == 0 && list;
    bool last_bss_ok = true;
    doc d;
    d.j.add(cl::jbracket_open);
    {
        // The scope frees the interface list before the client handle is closed. The owner is made
        // before the test, so a list that came with an error is freed as well.
        wlan_memory list_owner(list);
        if (listed) {
            const auto* l = static_cast<const interface_info_list*>(list);
            // Each pass overwrites the flag, so it tells about the last interface in the list.
            // With no interfaces it keeps its initial true, and an empty array counts as success.
            for (uint32_t k = 0; k < l->number_of_items; ++k) last_bss_ok = write_interface(d, client, l->info[k]);
        }
    }
    d.j.add(cl::jbracket_close);
    api.close_handle.as<wlan_close_handle_fn>()(client, nullptr);
    out = cl::to_wide(d.j.str());
    // A failed listing returns false too, with an empty array in out.
    return listed && last_bss_ok;
}

}  // namespace velkond
