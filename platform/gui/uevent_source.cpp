// uevent_source.cpp: the kernel's uevent socket and the reading of its
// announcements into device-interface changes.
#include "platform/gui/uevent_source.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "platform/gui/device_notify.h"

namespace gui::detail {

namespace {

// The announcement's fields; false when it is not "ACTION@DEVPATH" and
// KEY=VALUE fields.
bool split_fields(const uint8_t* data, size_t size, std::map<std::string_view, std::string_view>& out)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t at = all.find('\0');
    if (at == std::string_view::npos || all.substr(0, at).find('@') == std::string_view::npos) return false;
    while (++at < all.size()) {
        size_t end = all.find('\0', at);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view field = all.substr(at, end - at);
        const size_t equals = field.find('=');
        if (equals != std::string_view::npos && equals > 0) out.emplace(field.substr(0, equals), field.substr(equals + 1));
        at = end;
    }
    return true;
}

// A hexadecimal number of at most four digits; false for anything else.
bool hex16(std::string_view text, uint16_t& out)
{
    if (text.empty() || text.size() > 4) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + uint32_t(d);
    }
    out = uint16_t(v);
    return true;
}

// Characters of a path part: printable ASCII without '#' and '\', which
// separate the parts.
bool plain_part(std::string_view text)
{
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (c <= ' ' || c > '~' || c == '#' || c == '\\') return false;
    return true;
}

std::u16string widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::string hex4(uint16_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    return {digits[v >> 12], digits[(v >> 8) & 15], digits[(v >> 4) & 15], digits[v & 15]};
}

}  // namespace

std::optional<device_change> parse_uevent(const uint8_t* data, size_t size)
{
    std::map<std::string_view, std::string_view> f;
    if (!data || !split_fields(data, size, f)) return std::nullopt;
    device_change change;
    const std::string_view action = f["ACTION"], subsystem = f["SUBSYSTEM"];
    if (action == "add")
        change.arrival = true;
    else if (action != "remove")
        return std::nullopt;
    if (subsystem == "usb" && f["DEVTYPE"] == "usb_device") {
        // PRODUCT=vendor/product/release in hexadecimal without leading zeros.
        const std::string_view product = f["PRODUCT"], devpath = f["DEVPATH"];
        const size_t first = product.find('/'), second = product.find('/', first + 1);
        uint16_t vendor = 0, id = 0;
        if (first == std::string_view::npos || second == std::string_view::npos ||
            !hex16(product.substr(0, first), vendor) || !hex16(product.substr(first + 1, second - first - 1), id))
            return std::nullopt;
        // The device's place on its bus ("1-1.2") stands for its instance.
        const std::string_view place = devpath.substr(devpath.rfind('/') + 1);
        if (!plain_part(place)) return std::nullopt;
        std::memcpy(change.class_guid, guid_devinterface_usb_device, 16);
        change.name = u"\\\\?\\USB#VID_" + widen(hex4(vendor)) + u"&PID_" + widen(hex4(id)) + u"#" + widen(place) +
                      u"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        return change;
    }
    if (subsystem == "net") {
        const std::string_view name = f["INTERFACE"];
        if (!plain_part(name)) return std::nullopt;
        std::memcpy(change.class_guid, guid_devinterface_net, 16);
        change.name = u"\\\\?\\NET#" + widen(name) + u"#{cac88484-7515-4c03-82e6-71a87abac361}";
        return change;
    }
    return std::nullopt;
}

int open_uevent_socket()
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;   // the kernel's own announcements
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_uevent(int fd, uint8_t* buffer, size_t capacity, size_t& size)
{
    size = 0;
    sockaddr_nl from{};
    socklen_t from_size = sizeof from;
    ssize_t n;
    do n = ::recvfrom(fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
    while (n < 0 && errno == EINTR);
    // Announcements lost to a full receive buffer are gone; reading goes on.
    if (n < 0) return errno == ENOBUFS;
    // Only the kernel (port 0) speaks for the devices; a cut announcement
    // could end in a cut value and is left out whole.
    if (from.nl_pid == 0 && size_t(n) <= capacity) size = size_t(n);
    return true;
}

}  // namespace gui::detail
