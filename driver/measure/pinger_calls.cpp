// pinger_calls.cpp: what the analysis and the TCP tracking call of the
// port's pinger (measure_calls.h), found through the packet's chain and its
// keeper; an installed analysis observer is told of each call.
#include "driver/analyze/measure_calls.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/format/format.h"
#include "driver/analyze/ping_answer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"

namespace {
// The pointer is borrowed: nothing here deletes it, and null means nobody is listening. The atomic
// covers the pointer alone, so whoever installs an observer must keep it alive until calls already
// in progress are done with it.
std::atomic<analysis_observer*> observer{nullptr};

void note(const std::string& what)
{
    // Loads once, so the null test and the call use the same pointer even if another thread swaps
    // the observer in between.
    if (analysis_observer* o = observer.load())
        o->called(what);
}

// Walks analyzer, chain and keeper in that order and gives null as soon as a link is missing or
// the pinger is shutting down. The callers treat null as a port without a pinger.
meta_pinger* pinger_of(const ts_info& info)
{
    if (!info.analyzer || !info.analyzer->chain || !info.analyzer->chain->keeper)
        return nullptr;
    meta_pinger* p = info.analyzer->chain->keeper->pinger;
    return p && !p->shutting_down ? p : nullptr;
}

// The caller must pass 16 readable bytes, whatever the address family. The copy puts no alignment
// demand on the packet.
cl::dual_ip_adr dual_of(const uint8_t* p)
{
    cl::dual_ip_adr a;
    std::memcpy(a.b.data(), p, 16);
    return a;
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

void pinger_on_ping_sent(ping_sig& sig, const ts_info& info)
{
    // This test spares the formatting when nobody listens; note loads the pointer again for
    // itself. The observer is told even when no pinger is found below.
    if (observer.load())
        note(cl::format("on_ping_sent key=%x kind=%?", sig.key, int(sig.kind)));
    if (meta_pinger* p = pinger_of(info))
        p->on_ping_sent(sig);
}

void pinger_on_ping_answer(const ping_sig& sig, bool from_hop, const ts_info& answer)
{
    if (observer.load())
        note(cl::format("on_ping_answer key=%x hop=%?", sig.key, int(from_hop)));
    // The address handed on is the source of the answering packet, not the address that was
    // pinged.
    if (meta_pinger* p = pinger_of(answer))
        p->on_ping_answer(sig, dual_of(answer.src), from_hop);
}

void pinger_event(const ts_info& info, int kind, int ttl, int event, bool from_hop, int32_t rtt)
{
    if (observer.load())
        note(cl::format("pinger_event %? %? %? %? %?", kind, ttl, event, int(from_hop), rtt));
    if (meta_pinger* p = pinger_of(info))
        p->pinger_event(kind, ttl, event, from_hop, rtt);
}

// Answers false without a pinger. The observer is not told of this call.
bool pinger_note_udp_ping_sent(ts_info& info)
{
    meta_pinger* p = pinger_of(info);
    return p && p->note_udp_ping_sent(info);
}

bool pinger_check_udp_ping_packet(ts_info& info, const uint8_t* quoted_dst, uint32_t key, const uint8_t* quoted_udp,
                                  uint32_t length, bool from_hop)
{
    if (observer.load())
        note(cl::format("check_udp_ping_packet hop=%?", int(from_hop)));
    meta_pinger* p = pinger_of(info);
    // Without a pinger the answer is true, the opposite default of pinger_note_udp_ping_sent. The
    // short circuit also means quoted_dst is not read then.
    return !p || p->check_udp_ping_packet(info, dual_of(quoted_dst), key, quoted_udp, length, from_hop);
}

// Zero is the answer when no pinger can be reached.
int pinger_min_hop_ttl(const ts_info& info)
{
    const meta_pinger* p = pinger_of(info);
    return p ? min_ping_ttl(*p) : 0;
}

int pinger_current_ttl(const ts_info& info)
{
    const meta_pinger* p = pinger_of(info);
    return p ? p->current_ttl() : 0;
}

uint16_t umode_ping_identifier()
{
    // Relaxed order is enough for reading this one value, but the load orders no other memory:
    // don't rely on it to see data written beside the identifier.
    return umode_icmp_id.load(std::memory_order_relaxed);
}
