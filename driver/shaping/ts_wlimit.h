// ts_wlimit.h: the receive-window limiting layer of a port's chain: it
// rewrites the window of every sent TCP segment to the connection's limited
// (or expanded) window, holds received segments that run past the local
// stack's window, and once per slot shares the regulator's window change
// among the bulk connections.
#pragma once

#include <cstdint>
#include <memory>

#include "common/address/address.h"
#include "driver/common/old_connection.h"
#include "driver/common/tcp_con.h"
#include "driver/control/command_text.h"

namespace cl {
class tracer;
}
struct chain_parts;
struct ts_info;
class limit_set;
class stat_keeper;
class traffic_class;

// What the layer needs of its port beyond the chain's parts: packets it
// builds (window updates) and sends from the chain's head, and the release
// job it posts to the port's serializer. The port chain implements it; tests
// give their own.
class wlimit_port {
public:
    // A frame with Ethernet and IP headers filled for a packet sent from
    // source to destination; payload points behind the IP header. Null when
    // the port knows no hardware destination or memory is short.
    virtual cl::transfer_block* build_packet(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                             uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                             uint8_t** payload) = 0;
    // Sends a packet down the whole chain, as if the stack had sent it.
    virtual void send_from_head(cl::transfer_block* pkt) = 0;
    // Runs job(data, argument) later on the port's serializer; drop(data,
    // argument) instead when the serializer goes first.
    virtual void post(void (*job)(void*, uintptr_t), void* data, uintptr_t argument,
                      void (*drop)(void*, uintptr_t)) = 0;
    // True while the calling context owns the port's serializer.
    virtual bool owns_serializer() = 0;
    virtual ~wlimit_port() = default;
};

// Global variables of the layer (registered with the global settings; the
// last two belong to the regulator and are read here).
struct wlimit_vars {
    bool freeze_limwin = false;
    uint32_t wlimit_debug = 0;   // bit 0 traces step 1, bit 1 step 2
    bool throttle_fast = true;
    bool avoid_loss = true;
};
wlimit_vars& the_wlimit_vars();

inline constexpr uint32_t wlimit_window_max = 0x3FFFC000;
inline constexpr uint8_t wlimit_update_ttl = 207;
// A held segment older than this (µs) is dropped; the remote end resends it.
inline constexpr uint64_t wlimit_hold_timeout_us = 5'000'000;

class ts_wlimit final : public cl::old_connection {
public:
    // The layer owns its port hooks (null: window updates are not sent and
    // held segments are released at once).
    ts_wlimit(chain_parts* chain, std::unique_ptr<wlimit_port> port);
    ~ts_wlimit();
    ts_wlimit(const ts_wlimit&) = delete;
    ts_wlimit& operator=(const ts_wlimit&) = delete;

    void send(cl::transfer_block* pkt) override;
    void receive(cl::transfer_block* pkt) override;
    void connect(cl::message* msg) override;
    void disconnect(cl::message* msg) override;

    // The layer has no command words of its own.
    bool command(const char16_t*, cl::tracer*) { return passed_on; }
    void shutdown() {}
    bool switched_on() const { return enabled != 0; }

    // Once per slot from the keeper's tick: the regulator's receive-window
    // change, positive opens, negative closes.
    void share_step(int32_t change);
    // Once per slot: the port's receive rate (bytes/s) sets the hold limit
    // and the expansion target.
    void set_port_rate(uint32_t rate);
    // Every connection's limited window computed afresh (reception
    // regulation starts or pauses); changes go to out when given.
    void reset_windows(cl::tracer* out);
    void print_rwin() { reset_windows(stats_tracer); }
    // Lowers a connection's window to what its round trip needs at a rate
    // per connection (bytes/s).
    void rtt_cap(tcp_con& con, uint32_t rate);
    // Every class of the regular set with an automatic delay starts again.
    void reset_auto_delays();
    // The receive window a new TCP connection of the port starts with: the
    // cap of the last share step while the port shapes with the layer on,
    // else the unlimited window.
    uint32_t port_max_rwin() const { return active() ? window_cap : wlimit_window_max; }
    // A TCP connection of the port opens (its SYN, once it is in the table).
    // While reception is regulated (the opening may start the regulation)
    // the connections that receive, this one among them, share what the
    // line carries within its receive delay target: this one starts at its
    // share, the others come down to theirs with their next sent segment.
    void connection_opens(tcp_con& con);

    uint8_t enabled = 1;                 // the "module wlimit" switch
    cl::tracer* stats_tracer = nullptr;  // rwin_out: window changes while "wperf" is on
    uint32_t window_cap = wlimit_window_max;
    uint32_t held_bytes = 0;
    uint32_t held_limit = 0x20000;
    uint32_t expand_target = 0x10000;
    uint32_t expand_wscale = 0;
    int32_t rx_change = 0;
    // The share of the line's target window that each receiving connection
    // comes down to since the last opening (0: none pending; the share step
    // steers the windows from there), that opening's number, and the
    // connections that received in the last slot and opened since.
    uint32_t open_share = 0;
    uint32_t open_epoch = 0;
    uint32_t receiving_cons = 0;
    uint32_t opened_since_step = 0;

private:
    // Geometry of the connection being worked on.
    struct geometry {
        uint32_t mss = 1460, unit = 1, mask = 0, min_window = 0, max_window = 0xFFFF;
    };
    geometry geometry_of(const tcp_con& con) const;
    // A window of at most about v bytes in whole pairs of segments and scale
    // units, within the connection's least and largest window.
    static uint32_t fitted_window(const geometry& g, uint64_t v);
    // The connection may receive now: it is neither ended nor finished by
    // the remote end, and it received in this or the last slot or opened
    // within the last one.
    static bool receiving(const tcp_con& con, uint64_t now_ms);
    // The pending opening share lowers the connection's window once.
    void take_open_share(tcp_con& con);
    bool active() const;
    bool regulating() const;
    traffic_class* class_of(const tcp_con& con) const;

    void window_rewrite(ts_info& info, tcp_con& con);
    void account_received(ts_info& info, tcp_con& con);
    bool hold(cl::transfer_block*& pkt, ts_info& info, tcp_con& con);
    void send_window_update(tcp_con& con, const cl::transfer_block* model);
    void release_held(tcp_con& con);
    bool timed_out(tcp_con& con, size_t index, uint64_t now);
    // The trace line of a held segment that leaves ("released", "timeouted").
    void log_unheld(const tcp_con& con, const wlimit_held& h, const char* what) const;
    static void release_job(void* data, uintptr_t argument);
    void post_release(tcp_con& con);

    void step1(tcp_con& con, traffic_class& cls);
    void step2(tcp_con& con);
    void clamp_toward(tcp_con& con, const geometry& g, int64_t target);
    void round_window(tcp_con& con, const geometry& g);
    uint32_t reduce_remaining(int64_t diff);
    void adjust_auto_delays();
    uint32_t rtt_window(const tcp_con& con, const geometry& g, uint32_t rate) const;

    chain_parts* chain;
    std::unique_ptr<wlimit_port> port;
    int32_t remaining = 0;
    uint64_t sel_wrate_sum = 0;
};

// The connection's stored class, else the default class of its set.
traffic_class* tcp_con_current_class(const tcp_con& con, limit_set* set);

// The limited window of a connection (bytes).
inline uint32_t limwin_of(const tcp_con& con) { return uint32_t(con.rx.lim_max_win); }
inline void set_limwin(tcp_con& con, uint64_t w) { con.rx.lim_max_win = uint32_t(w); }

// Mean and standard deviation of the receive gaps of a connection.
void gap_stat_figures(const gap_stat& g, uint64_t& mean, uint64_t& deviation);
