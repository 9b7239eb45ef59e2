// wlimit_fixture.h: an analysis layer over the receive-window limiter over a
// recording bottom layer, with the port's keeper, regular class set and
// global settings, and port hooks that keep the window updates and posted
// jobs until the test lets them go.
#pragma once

#include <vector>

#include "common/ini/cached_ini.h"
#include "common/timer/passive_timer.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/control/chain_parts.h"
#include "driver/control/global_settings.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/tests/built_frame.h"
#include "driver/shaping/tests/tcp_fixture.h"
#include "driver/shaping/ts_wlimit.h"
#include "platform/machine/test_root.h"

namespace wlimit_test {

using packet_test::bytes;

struct test_parts : chain_parts {};

// Window updates and jobs wait here; the fixture sends and runs them.
struct test_hooks final : wlimit_port {
    cl::transfer_block* build_packet(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                     uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                     uint8_t** payload) override
    {
        return built_frame(source, destination, protocol, hop_limit, payload_length, payload);
    }
    void send_from_head(cl::transfer_block* pkt) override
    {
        const cl::tb_span& s = pkt->spans()[0];
        updates.emplace_back(s.data, s.data + s.length);
        pending.push_back(pkt);
    }
    void post(void (*job)(void*, uintptr_t), void* data, uintptr_t argument, void (*drop)(void*, uintptr_t)) override
    {
        jobs.push_back({job, drop, data, argument});
    }
    bool owns_serializer() override { return true; }
    ~test_hooks() override
    {
        for (cl::transfer_block* p : pending)
            p->release();
        for (const job_entry& j : jobs)
            j.drop(j.data, j.argument);
    }

    struct job_entry {
        void (*job)(void*, uintptr_t);
        void (*drop)(void*, uintptr_t);
        void* data;
        uintptr_t argument;
    };
    std::vector<bytes> updates;               // every window update as built
    std::vector<cl::transfer_block*> pending;
    std::vector<job_entry> jobs;
};

class wlimit_fixture : public tcp_test::tcp_fixture {
protected:
    wlimit_fixture()
    {
        settings = global_settings_object.construct(&global, global_settings_section, global_settings_reg_path,
                                                    &flush_timer, &slow_timer);
        the_wlimit_vars() = wlimit_vars{};
        status.ts_state = 2;
        parts.info = &status;
        parts.keeper = &keeper;
        parts.analyze = &layer;
        parts.regular_set = &set;
        set.default_class.is_builtin = true;
        set.classes.push_back(&set.default_class);
        auto h = std::make_unique<test_hooks>();
        hooks = h.get();
        wl.emplace(&parts, std::move(h));
        layer.link_to(&*wl);
        wl->link_to(&sink);
    }
    ~wlimit_fixture() override
    {
        wl.reset();
        layer.tcp.clear();
        global_settings_object.destroy();
    }

    // The window updates go down the chain from its top; the posted jobs run.
    void flush()
    {
        std::vector<cl::transfer_block*> p;
        p.swap(hooks->pending);
        for (cl::transfer_block* b : p)
            layer.send(b);
        std::vector<test_hooks::job_entry> j;
        j.swap(hooks->jobs);
        for (const auto& e : j)
            e.job(e.data, e.argument);
    }

    // A handshake in which both ends scale their windows by 2^shift; the
    // local end's ACK then grants window << shift bytes.
    void scaled_handshake(uint8_t shift, uint16_t window, uint16_t lport = 5000)
    {
        const bytes ws{1, 3, 3, shift};
        tx({1000, 0, tcp_syn, 65535, ws}, lport);
        rx({5000, 1001, tcp_syn | tcp_ack, 65535, ws}, lport);
        tx({1001, 5001, tcp_ack, window}, lport);
    }

    // The port's keeper regulates reception through this window limiter, and
    // the listing sees it; unlink() takes the links back.
    void regulate()
    {
        layer.chain = &parts;
        keeper.chain = &parts;
        keeper.shared_stats = &status;
        parts.wlimit = &*wl;
        regulator_line line;
        keeper.regulator->start_rx_regulation(line);
    }
    void unlink()
    {
        layer.chain = nullptr;
        parts.wlimit = nullptr;
        keeper.shared_stats = nullptr;
        keeper.chain = nullptr;
    }

    static uint16_t window_field(const bytes& frame) { return uint16_t(frame[48] << 8 | frame[49]); }
    static uint32_t ack_field(const bytes& frame)
    {
        return uint32_t(frame[42]) << 24 | uint32_t(frame[43]) << 16 | uint32_t(frame[44]) << 8 | frame[45];
    }
    static bool checksum_right(const bytes& frame)
    {
        bytes copy = frame;
        analyze_test::fix_transport_checksum(copy);
        return copy == frame;
    }

    machine::test_root root;
    cl::passive_timer flush_timer{"flush"}, slow_timer{"slow"};
    cl::cached_ini global;
    global_settings* settings = nullptr;
    stat_keeper keeper{nullptr};
    limit_set set;
    test_parts parts;
    test_hooks* hooks = nullptr;
    std::optional<ts_wlimit> wl;
};

}  // namespace wlimit_test
