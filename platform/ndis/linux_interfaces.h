// linux_interfaces.h: the Linux ends of the tap backend and of the line's
// relay: a TAP device opened for frames without packet information or
// offloads, and a packet socket bound to one interface.
#pragma once

#include <string>

namespace ndis {

// An open file descriptor of the TAP device name (non-blocking), or -1 with
// the reason.
int open_tap_device(const std::string& name, std::string& why);
// A non-blocking packet socket bound to interface name, taking every frame
// (promiscuous) but none it sent itself, with large buffers and no qdisc on
// its sends; -1 with the reason.
int open_wire_socket(const std::string& name, std::string& why);

}  // namespace ndis
