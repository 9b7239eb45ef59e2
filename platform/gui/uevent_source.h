// uevent_source.h: devices coming and going as the kernel announces them on
// its uevent netlink group, read into the arrival or removal of a device
// interface with the path and class the window messages carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace gui::detail {

struct device_change {
    bool arrival = false;   // false: the device was removed
    uint8_t class_guid[16] = {};
    // The interface's path, e.g. \\?\USB#VID_046D&PID_C52B#1-1.2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
    std::u16string name;
};

// One announcement, "ACTION@DEVPATH" followed by NUL-separated KEY=VALUE
// fields. Only the arrival and removal of a USB device and of a network
// interface name an interface; every other announcement, and one that is
// malformed, gives none.
std::optional<device_change> parse_uevent(const uint8_t* data, size_t size);

// A socket bound to the kernel's uevent group in the caller's network
// namespace (close-on-exec, blocking reads); -1 when it cannot be had.
int open_uevent_socket();
// One announcement read from the socket into buffer; false when the
// socket failed. A datagram from anyone but the kernel is left out
// (size 0).
bool read_uevent(int fd, uint8_t* buffer, size_t capacity, size_t& size);

}  // namespace gui::detail
