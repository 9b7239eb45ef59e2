// driver_start_neighbours.h: thin stand-ins for what the driver's start,
// unload, control-device table and settings loader call of code not built
// yet: the route, interface and router requests, the port table's release
// and statistics watch, the user-mode pinger's registrations and the
// burst end and the metadata dumps. With no port in the table yet, the
// requests answer as they do when no port is named by them; the other
// stand-ins do nothing. None keeps what it was asked: a test sees the calls
// through the neighbour observer. The part that builds the real operation
// removes its stand-in here.
#pragma once

#include <cstdint>

#include "platform/nt/io.h"

// Requests of the control device: routes and ARP cache (0x80002008) and
// interface list (0x8000200c). Each checks the input size the request needs
// (STATUS_UNSUCCESSFUL for routes of 1 to 1467 bytes) and otherwise succeeds; the routes and interface counts are traced
// when they change. Creating, completing and dropping ports from them comes
// with the port table.
nt::status routes_ioctl(nt::irp* request);
// A driver started again in the same image counts afresh: no routes, no
// interfaces seen yet.
void request_counts_reset();
nt::status interfaces_ioctl(nt::irp* request);
// Router information (0x80002024, built in router_requests.cpp): one
// 45-byte record that says it is 45 bytes (else STATUS_UNSUCCESSFUL); the
// line data is stored in the first port of the record's interface index and
// the chain is told (type 7) with the port referenced.
nt::status router_info_ioctl(nt::irp* request);
// Router statistics (0x80002028): checked for its size and otherwise
// ignored, so this one is whole: success for one 24-byte record that says
// it is 24 bytes, else STATUS_UNSUCCESSFUL.
nt::status size_probe_ioctl(nt::irp* request);

// Binary command (0x8000202c): the 16-byte header checked (shorter:
// STATUS_INFO_LENGTH_MISMATCH; magic or version wrong: invalid parameter;
// an even type: STATUS_NO_SUCH_FILE), the port looked up (none, or none
// with a chain: STATUS_NO_SUCH_FILE), the request handed to the port's chain
// and left pending. Completes the request itself on every path.
nt::status bin_command_ioctl(nt::irp* request);

// Unload: every port released and the "slow" timer's jobs run.
void release_all_ports();
// Signal callback of "notify_demon_close".
void stat_info_unwatch_all(void* context);
// Data callbacks of "ping_register", "udp_register" and "udp_register6", and
// the signal callback of "event5".
void umode_icmp_registered(void* context, uint64_t value, uint32_t aux);
void umode_udp4_registered(void* context, uint64_t value, uint32_t aux);
void umode_udp6_registered(void* context, uint64_t value, uint32_t aux);
void new_burst_done(void* context);

// Settings load and unload of the connection analysis and classification.
void meta_dump_timer();
void meta_dump_stop_timers();
