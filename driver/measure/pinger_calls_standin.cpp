// pinger_keeper_standin.cpp: stands in for the pinger calls of the
// analysis until the pinger is built: they answer as a port without pinger
// does; an installed observer is told of each call.
#include "driver/analyze/measure_calls.h"

#include <atomic>
#include <string>

#include "common/format/format.h"
#include "driver/analyze/ping_answer.h"
#include "driver/common/ts_info.h"

namespace {
std::atomic<analysis_observer*> observer{nullptr};

void note(const std::string& what)
{
    if (analysis_observer* o = observer.load())
        o->called(what);
}
}  // namespace

void set_analysis_observer(analysis_observer* o)
{
    observer.store(o);
}

analysis_observer* current_analysis_observer()
{
    return observer.load();
}

void pinger_on_ping_sent(const ping_sig& sig)
{
    if (observer.load())
        note(cl::format("on_ping_sent key=%x kind=%?", sig.key, int(sig.kind)));
}

void pinger_on_ping_answer(const ping_sig& sig, bool from_hop)
{
    if (observer.load())
        note(cl::format("on_ping_answer key=%x hop=%?", sig.key, int(from_hop)));
}

void pinger_event(int kind, int ttl, int event, bool from_hop, int32_t rtt)
{
    if (observer.load())
        note(cl::format("pinger_event %? %? %? %? %?", kind, ttl, event, int(from_hop), rtt));
}

bool pinger_note_udp_ping_sent(const ts_info&)
{
    return false;
}

bool pinger_check_udp_ping_packet(const ts_info&, bool from_hop)
{
    if (observer.load())
        note(cl::format("check_udp_ping_packet hop=%?", int(from_hop)));
    return true;
}

int pinger_min_hop_ttl()
{
    return 0;
}

int pinger_current_ttl()
{
    return 0;
}

uint16_t umode_ping_identifier()
{
    return 1;
}
