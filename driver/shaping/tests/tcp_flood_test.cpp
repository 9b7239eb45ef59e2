// tcp_flood_test.cpp: a remote host that floods the port with segments out
// of order or with SYNs leaves the driver's memory bounded: the heap the
// analysis holds stops growing once the reorder and connection limits are
// reached, measured by the allocator's own count of bytes in use.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>

#include "driver/classify/l7/l7_detectors.h"
#include "driver/shaping/tests/tcp_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#endif
#ifdef KV_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace tcp_test {
namespace {

// Bytes the process's allocator holds for its callers now.
size_t heap_in_use()
{
#ifdef KV_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

class flood : public tcp_fixture {
protected:
    flood() { sink.keep = false; }   // the flood's frames are not kept
    // Received segments, each one a gap ahead of the one before, on the
    // connections given in turn: every one goes to a reorder queue.
    void out_of_order(uint32_t count, uint16_t connections)
    {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = next++;
            const uint16_t c = uint16_t(n % connections);
            rx({5001 + 2000 * (n / connections + 1), 1001, tcp_ack, 65535, {}, 1000}, uint16_t(5000 + c));
        }
    }
    // SYNs of one remote host to ever new local ports.
    void syns(uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = next++;
            rx({n * 7919, 0, tcp_syn}, uint16_t(1024 + n % 64000), uint8_t(3 + n / 64000));
        }
    }

    uint32_t next = 0;
};

TEST_F(flood, out_of_order_segments_stop_growing_the_heap_at_the_reorder_bounds)
{
    const uint16_t connections = 300;
    for (uint16_t c = 0; c < connections; ++c)
        handshake(uint16_t(5000 + c));
    const size_t start = heap_in_use();
    // Enough to fill every queue and the port's total many times over.
    out_of_order(20000, connections);
    const size_t filled = heap_in_use();
    out_of_order(20000, connections);
    const size_t after = heap_in_use();
    EXPECT_LE(layer.tcp_tab.reorder_bytes, tcp_reorder_port_max_bytes);
    EXPECT_LE(layer.tcp_tab.reorder_segments, tcp_reorder_port_max_segments);
    EXPECT_GT(layer.tcp_tab.reorder_bytes, 0u);
    // The held payload with its bookkeeping, what each connection's
    // detector keeps of the stream inspected once a full queue skipped its
    // hole (at most its buffer limit), and nothing beyond it.
    EXPECT_LE(filled - start, size_t(tcp_reorder_port_max_bytes) + tcp_reorder_port_max_segments * 256u +
                                  connections * (l7_buffer_limit + 4096u))
        << "filled " << filled - start;
    EXPECT_LE(after > filled ? after - filled : 0, 64u * 1024) << "grew by " << after - filled;
}

TEST_F(flood, syns_of_one_host_stop_growing_the_heap_at_the_half_open_limit)
{
    the_tcp_vars().max_halfopen_cons = 2000;
    syns(4000);
    const size_t filled = heap_in_use();
    EXPECT_EQ(layer.tcp.size(), 2000u);
    syns(16000);
    const size_t after = heap_in_use();
    EXPECT_EQ(layer.tcp.size(), 2000u);
    EXPECT_LE(after > filled ? after - filled : 0, 64u * 1024) << "grew by " << after - filled;
    // Once they time out the records go and new SYNs are taken again.
    advance_ms(200 * 1000);
    layer.analysis_tick();
    advance_ms(10 * 1000);
    layer.analysis_tick();
    EXPECT_LT(layer.tcp.size(), 2000u);
}

}  // namespace
}  // namespace tcp_test
