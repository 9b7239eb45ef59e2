// adapters_info.cpp: which adapters count as physical, and their text.
#include "common/system/adapters_info.h"

#if !KORVALUNE_KERNEL
#include <algorithm>
#include <cstring>
#include <set>

#include "common/address/ip_prefix.h"
#include "common/format/format.h"
#include "platform/net/ip_helper.h"

namespace cl {
namespace {

// Lists the network adapters and writes the hardware addresses of the physical ones as one text.
// get_adapters_info copies the system's list into records, adapters_info_text_of drops those that
// fail this test and formats the rest, and adapters_info_text does both in turn.
bool counts(const adapter_record& a)
{
    if (a.type != 6 && a.type != 9 && a.type != 71) return false;
    // Everything below reads six bytes, so other lengths must be turned away first.
    if (a.address_length != 6) return false;
    const uint8_t* m = a.address;
    if (std::all_of(m, m + 6, [](uint8_t b) { return b == 0; })) return false;
    if (std::all_of(m, m + 6, [](uint8_t b) { return b == 0xFF; })) return false;
    static const uint8_t ipv6_multicast[6] = {0x33, 0x33, 0, 0, 0, 1};
    static const uint8_t placeholder[6] = {0x88, 0x88, 0x88, 0x88, 0x87, 0x88};
    if (std::memcmp(m, ipv6_multicast, 6) == 0) return false;
    if (m[0] & 3) return false;   // group or locally administered address
    eth_adr mac;
    std::memcpy(&mac, m, 6);
    if (!is_physical_adapter(mac, a.description.c_str())) return false;
    return std::memcmp(m, placeholder, 6) != 0;
}

}  // namespace

bool get_adapters_info(uint32_t buffer_size, std::vector<adapter_record>& adapters)
{
    adapters.clear();
    // Rounds down to whole records, and the size passed on is the rounded one.
    std::vector<iphlp::ip_adapter_info> buffer(buffer_size / sizeof(iphlp::ip_adapter_info));
    uint32_t size = uint32_t(buffer.size() * sizeof(iphlp::ip_adapter_info));
    const uint32_t result = iphlp::get_adapters_info(buffer.empty() ? nullptr : buffer.data(), &size);
    // Having no adapters is a success with an empty list, unlike the other errors.
    if (result == iphlp::error_no_data) return true;
    if (result != iphlp::no_error) return false;
    // The entries are linked by pointers, so buffer must stay alive and unmoved until the walk
    // ends.
    for (const iphlp::ip_adapter_info* a = buffer.data(); a; a = a->next) {
        adapter_record r;
        r.type = a->type;
        r.address_length = a->address_length;
        // Copies no more than the record can hold, while address_length keeps the reported length.
        std::memcpy(r.address, a->address, std::min<size_t>(a->address_length, sizeof r.address));
        r.description = a->description;
        adapters.push_back(std::move(r));
    }
    return true;
}

std::string adapters_info_text_of(const std::vector<adapter_record>& adapters, bool sorted)
{
    std::string text;
    // The set orders the pieces as text and also merges equal addresses; unsorted output keeps
    // duplicates and the system's order.
    std::set<std::string> ordered;
    for (const adapter_record& a : adapters) {
        if (!counts(a)) continue;
        eth_adr mac;
        std::memcpy(&mac, a.address, 6);
        std::string piece = format("%? ", mac);
        if (sorted)
            ordered.insert(std::move(piece));
        else
            text += piece;
    }
    for (const std::string& piece : ordered) text += piece;
    return text;
}

std::string adapters_info_text(bool sorted)
{
    std::vector<adapter_record> adapters;
    // A failed query gives the same empty text as a machine without physical adapters.
    if (!get_adapters_info(0x5800, adapters)) return {};
    return adapters_info_text_of(adapters, sorted);
}

}  // namespace cl
#endif
