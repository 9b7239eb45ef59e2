// driver_start_standin.h: thin stand-ins for what the driver's start,
// unload and settings loader call of code not built yet: the user-mode
// pinger's registrations and the burst end and the metadata dumps (the
// port table's release and statistics watch are declared here and built in
// port_table.cpp). The stand-ins do nothing and keep nothing: a test sees
// the calls through the stand-in observer. The part that builds the real
// operation removes its stand-in here.
#pragma once

#include <cstdint>

// Unload: every port released and the "slow" timer's jobs run.
void release_all_ports();
// Signal callback of "notify_demon_close".
void stat_info_unwatch_all(void* context);
// Data callbacks of "ping_register", "udp_register" and "udp_register6", and
// the signal callback of "event5" (the pinger's, driver/measure).
void umode_icmp_registered(void* context, uint64_t value, uint32_t aux);
void umode_udp4_registered(void* context, uint64_t value, uint32_t aux);
void umode_udp6_registered(void* context, uint64_t value, uint32_t aux);
void new_burst_done(void* context);

// Settings load and unload of the connection analysis and classification.
// The metadata dump's scheduler and its stop (driver/analyze/meta_dump_schedule).
void meta_dump_timer();
void meta_dump_stop_timers();
