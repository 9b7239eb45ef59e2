// sim_path.h: the path behind a simulated adapter's miniport when its key
// describes one: routers in a row and a far end, for IPv4. A router answers
// a packet whose TTL runs out at it with time exceeded, and echo requests to
// itself; the addressed router or far end answers echo requests with echo
// replies and UDP datagrams with port unreachable. Answers come back up the
// wire after the path's delay (a share of the round trip to the far end by
// how far the answerer is), on the path's own thread, in the order they are
// due; under the fake clock only once the clock has moved that far. A lossy
// path loses a share of the frames of either direction.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/nt/dispatcher.h"

namespace ndis {

class adapter;
using frame = std::vector<uint8_t>;

using ipv4_address = std::array<uint8_t, 4>;

struct sim_path_config {
    std::vector<ipv4_address> routers;   // from the adapter outward; the first is the access router
    ipv4_address far_end{};              // all zero: none
    uint32_t delay_ms = 20;              // round trip to the far end
    // Parts per million of the frames the path loses on their way out (sent
    // on the wire) and back in (its answers); which ones follows from the
    // seed, so that a run loses the same frames every time.
    uint32_t loss_out_ppm = 0, loss_in_ppm = 0;
    uint32_t loss_seed = 1;
    bool empty() const { return routers.empty() && far_end == ipv4_address{}; }
};

// One direction of a lossy path: each frame is lost with the probability
// ppm / 10^6, drawn from a random source of its own (a 64-bit linear
// congruential generator, the same on every machine) started from seed.
class path_loss {
public:
    path_loss(uint32_t ppm, uint32_t seed) : ppm(std::min<uint32_t>(ppm, 1'000'000)), state(seed) {}
    // True: the next frame is lost.
    bool lose()
    {
        if (ppm == 0)
            return false;
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 32) % 1'000'000 < ppm;
    }

private:
    uint32_t ppm;
    uint64_t state;
};

// One answer of the path: its frame and how far away its sender is (1 the
// first router; routers.size() + 1 the far end).
struct path_answer {
    frame bytes;
    uint32_t distance = 0;
};

// The path's answer to a frame that left on the wire; false when the frame
// is none of its business (not IPv4, not to one of its addresses, an ICMP
// error, a fragment after the first, TCP).
bool sim_path_answer(const sim_path_config& path, const frame& sent, path_answer& answer);

// The answers on their way back, delivered by a thread of the path's own
// into the adapter's wire side.
class sim_path {
public:
    explicit sim_path(sim_path_config config);
    ~sim_path();
    sim_path(const sim_path&) = delete;
    sim_path& operator=(const sim_path&) = delete;

    const sim_path_config& config() const { return path; }
    // A frame left on the wire: its answer, if any, is queued unless the
    // path loses the frame or the answer. At most max_waiting answers wait;
    // beyond that they are lost, as a router's full queue loses them.
    void offer(const frame& sent);
    // A frame the far end sends toward the adapter: it comes up the wire
    // after half the round trip unless the path loses it on the way in;
    // false when the path is not running or its queue is full.
    bool arrive(frame sent_by_far_end);
    // Frames handed up the wire so far (answers and arrivals), and those
    // still on their way.
    uint64_t delivered() const { return delivered_count.load(); }
    uint64_t in_flight() const { return queued_count.load() - delivered_count.load(); }
    void start(adapter& a);
    void stop();

    static constexpr size_t max_waiting = 4096;

private:
    struct waiting {
        uint64_t due;   // interrupt time, 100-ns units
        frame bytes;
    };
    void run();
    // Queues a frame due after the delay given (100-ns units), in due order.
    bool queue_due(frame bytes, uint64_t delay);

    const sim_path_config path;
    std::mutex lock;
    std::deque<waiting> queue;   // ordered by due time
    path_loss out_loss, in_loss;
    std::atomic<uint64_t> queued_count{0}, delivered_count{0};
    bool stopping = false;
    adapter* target = nullptr;
    nt::kevent wake{};
    std::thread worker;
};

}  // namespace ndis
