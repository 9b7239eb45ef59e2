// adapters_info.cpp: GetAdaptersInfo over the host's interface list
// (rtnetlink), the adapter types taken from the link types.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <linux/if_arp.h>
#include <sys/stat.h>

#include "platform/net/ip_helper.h"
#include "platform/net/rtnetlink.h"

namespace iphlp {
namespace {

// The host marks a wireless interface with a "wireless" or "phy80211" entry
// in its folder of the network class.
bool is_wireless(const std::string& name)
{
    // An empty name, a slash or a dot name would make the path below name something other than one
    // interface's own folder: ".." would look for /sys/class/net/../wireless.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    struct stat s;
    const std::string folder = "/sys/class/net/" + name;
    return ::stat((folder + "/wireless").c_str(), &s) == 0 || ::stat((folder + "/phy80211").c_str(), &s) == 0;
}

// Wireless interfaces commonly report the Ethernet link type too, so for that type the host's
// class folder decides between the two.
uint32_t adapter_type(const netlink::link_entry& link)
{
    switch (link.hardware_type) {
    case ARPHRD_ETHER:
        return is_wireless(link.name) ? if_type_ieee80211 : if_type_ethernet_csmacd;
    case ARPHRD_IEEE802_TR:
        return if_type_iso88025_tokenring;
    case ARPHRD_IEEE80211:
        return if_type_ieee80211;
    default:
        return if_type_other;
    }
}

// Cuts text to room - 1 bytes and always terminates it; room must be at least 1, since 0 would
// wrap around in the subtraction.
void copy_text(char* to, size_t room, const std::string& text)
{
    const size_t n = std::min(text.size(), room - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

}  // namespace

// Called once to learn the size and again with a buffer of that size. Interfaces may appear
// between the two calls, so the second can report an overflow again with a larger size.
uint32_t get_adapters_info(ip_adapter_info* buffer, uint32_t* size)
{
    if (!size) return error_invalid_parameter;
    std::vector<netlink::link_entry> links;
    int error = 0;
    if (!netlink::dump_links(links, error)) return error == ENOMEM ? error_not_enough_memory : error_can_not_complete;
    // Loopback goes before the count is taken, so the size asked for and the entries written
    // agree, and a host with loopback alone reports no data.
    links.erase(std::remove_if(links.begin(), links.end(),
                               [](const netlink::link_entry& l) { return l.hardware_type == ARPHRD_LOOPBACK; }),
                links.end());
    if (links.empty()) return error_no_data;
    const uint64_t needed = uint64_t(links.size()) * sizeof(ip_adapter_info);
    if (!buffer || *size < needed) {
        *size = uint32_t(needed);
        return error_buffer_overflow;
    }
    for (size_t i = 0; i < links.size(); ++i) {
        const netlink::link_entry& link = links[i];
        // Starts an entry's lifetime in the caller's raw memory, which must be aligned for the
        // type.
        ip_adapter_info* info = new (&buffer[i]) ip_adapter_info;
        // The links point into the caller's buffer, so a copy of it elsewhere would still lead
        // back here.
        info->next = i + 1 < links.size() ? &buffer[i + 1] : nullptr;
        info->combo_index = link.index;
        copy_text(info->adapter_name, sizeof info->adapter_name, link.name);
        copy_text(info->description, sizeof info->description, link.name);
        // The reported length is the clamped one, so it matches the bytes copied on the next line.
        info->address_length = std::min<uint32_t>(link.address_length, max_adapter_address_length);
        std::memcpy(info->address, link.address, info->address_length);
        info->index = link.index;
        info->type = adapter_type(link);
    }
    return no_error;
}

}  // namespace iphlp
