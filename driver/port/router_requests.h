// router_requests.h: the requests of the control device that user mode sends
// about routes, interfaces and the Internet router, and the binary commands
// handed to a port's chain. Each takes the buffered request and returns its
// status; all but the binary command leave completion to the dispatcher.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/nt/io.h"

namespace cl {
struct ipv6_adr;
}

// Routes and ARP cache (0x80002008): zero or more 1468-byte route records
// (STATUS_UNSUCCESSFUL for 1 to 1467 bytes; trailing bytes ignored). The
// request is the whole view of the LAN side: LAN ports it does not keep go,
// records with a router MAC create or update LAN ports, WAN records give
// WAN ports their addresses.
nt::status routes_ioctl(nt::irp* request);
// Interface list (0x8000200c): 32-bit interface indexes; WAN ports with an
// address whose interface is not listed go.
nt::status interfaces_ioctl(nt::irp* request);
// A driver started again in the same image counts afresh: no routes, no
// interfaces seen yet, no limited broadcasts.
void request_counts_reset();
// Router information (0x80002024): one 45-byte record that says it is 45
// bytes (else STATUS_UNSUCCESSFUL); the line data is stored in the first
// port of the record's interface index and the chain is told (type 7) with
// the port referenced.
nt::status router_info_ioctl(nt::irp* request);
// Router statistics (0x80002028): success for one 24-byte record that says
// it is 24 bytes, else STATUS_UNSUCCESSFUL; nothing is kept.
nt::status size_probe_ioctl(nt::irp* request);
// Binary command (0x8000202c): the 16-byte header checked (shorter:
// STATUS_INFO_LENGTH_MISMATCH; magic or version wrong: invalid parameter;
// an even type: STATUS_NO_SUCH_FILE), the port looked up (none, or none
// with a chain: STATUS_NO_SUCH_FILE), the request handed to the port's chain
// and left pending. Completes the request itself on every path.
nt::status bin_command_ioctl(nt::irp* request);

// Set while the last routes request marked a record for limited broadcasts:
// the LAN peer exchange then sends to 255.255.255.255.
extern std::atomic<bool> limited_broadcast;

// "addr/len, addr/len" of the non-zero entries of 32 IPv6 addresses, ordered
// as 128-bit numbers (a repeated address keeps its later prefix length).
std::string ipv6_list_text(const cl::ipv6_adr* addresses, const int32_t* prefixes);
