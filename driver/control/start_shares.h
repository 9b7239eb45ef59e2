// start_shares.h: the named kernel-user shares (events and the ping queue)
// that the driver creates at start, for the parts of the driver that signal
// or read them; made and released by the driver's start
// (driver/module/driver_start.cpp).
#pragma once

namespace cl {
class sh_event;
}
class sh_queue;

// The shares other parts of the driver use; null until driverentry made them
// (and again after unload).
extern cl::sh_event* bind_event;
extern cl::sh_event* wan_arp_event;
extern cl::sh_event* wan_arp_event_v6;
extern cl::sh_event* unload_event;
extern cl::sh_event* tcpview_event;
extern cl::sh_event* ping_event;
extern cl::sh_event* no_ping_event;
extern cl::sh_event* event4;
extern cl::sh_event* send_usage_event;
extern sh_queue* ping_q;

// Signal callbacks of the shares "set_bind_event" and "set_no_ping" (the
// pinger also calls the second): set the event when it exists.
void signal_bind_event(void* context);
void signal_no_ping_event(void* context);
