// serializer_test.cpp: a port's serializer: worker counts, inline runs of an
// idle serializer, one item at a time in queue order, items through the chain,
// DPC submissions while a worker holds it, the 10 ms bound under the fake
// clock, early release, cancelling, and shutdown with items queued.
#include "driver/common/serializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/hrtime.h"
#include "common/timer/passive_timer.h"
#include "common/trace/tracer.h"
#include "driver/common/tests/chain_layers.h"
#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/irql.h"

namespace {

using chain_test::counted_message;
using chain_test::pass_layer;
using chain_test::record_layer;
using cl::serializer_mode;
using cl::serializer_queue_id;

std::atomic<int> packets_freed{0};
void count_freed(cl::transfer_block*) { ++packets_freed; }

cl::transfer_block* new_packet() { return cl::transfer_block_new(64, 1, 0, 0); }

struct collect : cl::trace_base {
    std::mutex lock;
    std::string text;
    cl::event written;   // set by every write
    void write(std::string_view t, bool) override
    {
        std::lock_guard<std::mutex> g(lock);
        text += t;
        written.set();
    }
    void flush(bool) override {}
};

// What the callbacks of a test record: each run's argument and thread, and
// whether two runs ever overlapped.
struct run_log {
    std::mutex lock;
    std::vector<std::pair<uintptr_t, std::thread::id>> runs;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<size_t> expected{0};
    cl::event all_done;

    static void record(void* self, uintptr_t arg)
    {
        auto* log = static_cast<run_log*>(self);
        if (log->inside.fetch_add(1) != 0)
            log->overlapped = true;
        size_t n;
        {
            std::lock_guard<std::mutex> g(log->lock);
            log->runs.emplace_back(arg, std::this_thread::get_id());
            n = log->runs.size();
        }
        log->inside.fetch_sub(1);
        if (n == log->expected.load())
            log->all_done.set();
    }
    std::vector<uintptr_t> args()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<uintptr_t> out;
        for (auto& r : runs)
            out.push_back(r.first);
        return out;
    }
    std::map<std::thread::id, size_t> per_thread()
    {
        std::lock_guard<std::mutex> g(lock);
        std::map<std::thread::id, size_t> out;
        for (auto& r : runs)
            ++out[r.second];
        return out;
    }
};

// Holds whoever runs it until released; notes the thread and its priority.
struct holder {
    cl::event entered, gate;
    std::thread::id thread;
    int32_t priority = 0;
    cl::serializer* shutdown_after = nullptr;   // the held item then stops the serializer
    std::atomic<bool> over{false};               // the item has ended

    static void hold(void* self, uintptr_t)
    {
        auto* h = static_cast<holder*>(self);
        h->thread = std::this_thread::get_id();
        h->priority = nt::query_priority_thread(nt::current_thread());
        h->entered.set();
        h->gate.wait();
        if (h->shutdown_after)
            cl::serializer_shutdown(h->shutdown_after);
        h->over = true;
    }
    // Posts itself to wake a worker and returns once the worker holds it.
    void post_to_worker(cl::serializer* s)
    {
        cl::serializer_post(s, serializer_mode::queue_and_wake, hold, this, 0);
        entered.wait();
    }
};

// Raises the calling thread into a DPC for the scope.
struct in_dpc {
    nt::kirql old;
    in_dpc()
    {
        nt::set_dpc_active(true);
        old = nt::raise_to_dispatch();
    }
    ~in_dpc()
    {
        nt::lower_irql(old);
        nt::set_dpc_active(false);
    }
};

struct serializer_fixture : testing::Test {
    nt::fake_clock clock;
    cl::passive_timer fast{"fast"};
    record_layer bottom;
    std::unique_ptr<cl::serializer> s;
    cl::transfer_block_release_hook old_hook = nullptr;

    void SetUp() override
    {
        // A source that follows the fake clock, chosen as the settings
        // loader chooses it.
        cl::hrtime_select(cl::hrtime_clock, cl::hrtime_interrupt);
        packets_freed = 0;
        old_hook = cl::set_transfer_block_release_hook(count_freed);
    }
    void TearDown() override
    {
        s.reset();
        cl::set_transfer_block_release_hook(old_hook);
    }
    // With threads, the workers run before this returns; without, they
    // exist but never get a thread.
    void build(uint32_t workers, bool with_threads = true)
    {
        s.reset(new cl::serializer(workers, with_threads ? &fast : nullptr));
        s->link_to(&bottom);
        if (with_threads)
            fast.shutdown(0);   // a whole cycle, so the start job has run
    }
};

TEST(serializer_worker_count, follows_the_setting_and_the_processors)
{
    struct row { uint32_t setting, processors, workers; };
    const row rows[] = {{0, 1, 1},  {0, 2, 1},   {0, 3, 1},    {0, 4, 2},    {0, 12, 6},  {0, 64, 32},
                        {0, 128, 32}, {3, 2, 2}, {100, 64, 32}, {1, 128, 1}, {32, 64, 32}, {33, 64, 32}};
    for (const row& r : rows)
        EXPECT_EQ(cl::serializer_worker_count(r.setting, r.processors), r.workers)
            << r.setting << " on " << r.processors;
}

TEST_F(serializer_fixture, idle_serializer_runs_a_packet_inline_at_dispatch_level)
{
    build(1);
    static std::atomic<cl::serializer*> hooked{nullptr};
    static std::atomic<cl::transfer_block*> hooked_pkt{nullptr};
    cl::packet_serializer_hook previous = cl::set_packet_serializer_hook([](cl::transfer_block* p, cl::serializer* ser) {
        hooked_pkt = p;
        hooked = ser;
    });
    struct row { const char* op; void (cl::serializer::*call)(cl::transfer_block*); };
    const row rows[] = {{"send", &cl::serializer::send}, {"receive", &cl::serializer::receive}};
    for (const row& r : rows) {
        size_t before = bottom.arrival_count();
        cl::transfer_block* pkt = new_packet();
        ((*s).*r.call)(pkt);
        auto seen = bottom.arrivals();
        ASSERT_EQ(seen.size(), before + 1) << r.op << " ran before the call returned";
        EXPECT_EQ(seen.back().op, r.op);
        EXPECT_EQ(seen.back().object, pkt);
        EXPECT_EQ(seen.back().thread, std::this_thread::get_id()) << r.op;
        EXPECT_EQ(seen.back().irql, nt::dispatch_level) << r.op;
        EXPECT_EQ(nt::current_irql(), nt::passive_level) << r.op;
        EXPECT_EQ(hooked_pkt.load(), pkt) << r.op;
        EXPECT_EQ(hooked.load(), s.get()) << r.op;
    }
    cl::set_packet_serializer_hook(previous);
    EXPECT_EQ(packets_freed.load(), 2);
    EXPECT_EQ(s->core.workers[0]->runs(), 0u) << "no thread was woken";
    EXPECT_FALSE(cl::serializer_in_owner(s.get()));
}

TEST_F(serializer_fixture, passive_command_runs_everything_queued_on_the_submitting_thread)
{
    build(1, false);   // the worker never gets a thread: queued items wait
    run_log log;
    cl::serializer_post(s.get(), serializer_mode::queue_and_wake, run_log::record, &log, 1);
    cl::serializer_post_schedule(s.get(), serializer_mode::queue_and_wake, run_log::record, &log, 2);
    cl::serializer_post_command(s.get(), serializer_mode::queue_and_wake, run_log::record, &log,
                                reinterpret_cast<void*>(3), nullptr);
    EXPECT_TRUE(log.args().empty());
    cl::serializer_post_command(s.get(), serializer_mode::queue_and_run, run_log::record, &log,
                                reinterpret_cast<void*>(4), nullptr);
    // Schedule queue first, then the main queue in order, general last.
    EXPECT_EQ(log.args(), (std::vector<uintptr_t>{2, 3, 4, 1}));
    auto threads = log.per_thread();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.begin()->first, std::this_thread::get_id());
}

// posters threads post per_poster items each (argument: poster << 32 | i)
// in the mode mode_of(i) names; returns once every item has run.
template <typename ModeOf>
void post_from_threads(cl::serializer* s, run_log& log, uintptr_t posters, uintptr_t per_poster, ModeOf mode_of)
{
    log.expected = posters * per_poster;
    std::vector<std::thread> threads;
    for (uintptr_t p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (uintptr_t i = 0; i < per_poster; ++i)
                cl::serializer_post(s, mode_of(i), run_log::record, &log, p << 32 | i);
        });
    }
    for (auto& t : threads)
        t.join();
    log.all_done.wait();
}

TEST_F(serializer_fixture, items_of_many_posters_run_one_at_a_time_in_queue_order)
{
    build(std::min(4u, nt::active_processor_count()));
    constexpr uintptr_t posters = 4, per_poster = 2000;
    run_log log;
    post_from_threads(s.get(), log, posters, per_poster, [](uintptr_t i) {
        return i % 2 ? serializer_mode::queue_and_wake : serializer_mode::queue_and_run;
    });
    EXPECT_FALSE(log.overlapped.load());
    std::vector<uintptr_t> args = log.args();
    ASSERT_EQ(args.size(), posters * per_poster);
    std::vector<uintptr_t> next(posters, 0);
    for (uintptr_t a : args) {
        uintptr_t p = a >> 32, i = a & 0xFFFFFFFF;
        ASSERT_EQ(i, next[p]) << "poster " << p << " out of order";
        ++next[p];
    }
}

// Items run at once when the serializer is free and are queued while it is
// held; an owner lets go without the lock, so an item queued just as it
// does must still be found (by the poster, the owner or a worker) and not
// wait for the next submission.
TEST_F(serializer_fixture, items_run_if_idle_by_many_posters_all_run_once)
{
    build(std::min(4u, nt::active_processor_count()));
    constexpr uintptr_t posters = 4, per_poster = 5000;
    run_log log;
    post_from_threads(s.get(), log, posters, per_poster, [](uintptr_t) { return serializer_mode::run_if_idle; });
    EXPECT_FALSE(log.overlapped.load());
    std::vector<uintptr_t> args = log.args();
    std::sort(args.begin(), args.end());
    EXPECT_EQ(std::adjacent_find(args.begin(), args.end()), args.end());   // none ran twice
    EXPECT_EQ(args.size(), posters * per_poster);
}

TEST_F(serializer_fixture, indications_pass_through_the_serializer_to_the_bottom)
{
    build(1);
    pass_layer head, middle;
    head.link_to(s.get());
    s->link_to(&middle);
    middle.link_to(&bottom);

    head.notify(6, 42);   // the port table's broadcast
    counted_message up, down;
    head.connect(&up);
    head.disconnect(&down);
    EXPECT_EQ(up.count.load(), 0) << "the serializer releases the message it got";
    EXPECT_EQ(down.count.load(), 0);

    auto seen = bottom.arrivals();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].op, "notify");
    EXPECT_EQ(seen[0].a, 6u);
    EXPECT_EQ(seen[0].b, 42u);
    EXPECT_EQ(seen[1].op, "connect");
    EXPECT_EQ(seen[1].object, nullptr) << "the lower layers get a null message";
    EXPECT_EQ(seen[2].op, "disconnect");
    EXPECT_EQ(seen[2].object, nullptr);
    for (auto& a : seen)
        EXPECT_EQ(a.thread, std::this_thread::get_id()) << a.op << " ran inline";
    // The serializer's own slots forward like the base.
    EXPECT_EQ(head.adapter_info(), &bottom.mac);
}

TEST_F(serializer_fixture, packet_in_a_dpc_while_a_worker_holds_it_is_left_to_the_worker)
{
    build(1);
    holder h;
    h.post_to_worker(s.get());
    EXPECT_EQ(h.priority, 31);
    cl::transfer_block* pkt = new_packet();
    {
        in_dpc dpc;
        s->send(pkt);
    }
    EXPECT_EQ(bottom.arrival_count(), 0u) << "the DPC ran nothing";
    run_log log;
    log.expected = 1;
    cl::serializer_post(s.get(), serializer_mode::run_if_idle, run_log::record, &log, 0);   // queued behind
    h.gate.set();
    log.all_done.wait();
    auto seen = bottom.arrivals();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].object, pkt);
    EXPECT_EQ(seen[0].thread, h.thread);
    EXPECT_EQ(seen[0].irql, nt::dispatch_level);
}

// A runner that started in a DPC: each item moves the clock by 1 ms.
struct bounded_run {
    run_log log;
    nt::fake_clock* clock = nullptr;
    cl::serializer* s = nullptr;
    static void tick(void* self, uintptr_t i)
    {
        auto* b = static_cast<bounded_run*>(self);
        b->clock->advance_ms(1);
        run_log::record(&b->log, i);
    }
    // The first item of the DPC: queues 500 ticks on the main queue and one
    // general item, waking nobody (the serializer is busy).
    static void fill(void* self, uintptr_t)
    {
        auto* b = static_cast<bounded_run*>(self);
        for (uintptr_t i = 1; i <= 500; ++i)
            cl::serializer_post_command(b->s, serializer_mode::run_if_idle, tick, b, reinterpret_cast<void*>(i),
                                        nullptr);
        cl::serializer_post(b->s, serializer_mode::run_if_idle, run_log::record, &b->log, 1000);
    }
};

TEST_F(serializer_fixture, dpc_runner_stops_after_10_ms_and_a_worker_runs_the_rest)
{
    build(1);
    bounded_run b;
    b.clock = &clock;
    b.s = s.get();
    b.log.expected = 501;
    {
        in_dpc dpc;
        cl::serializer_post_command(s.get(), serializer_mode::queue_and_run, bounded_run::fill, &b, nullptr,
                                    nullptr);
    }
    b.log.all_done.wait();
    std::vector<uintptr_t> args = b.log.args();
    ASSERT_EQ(args.size(), 501u);
    for (uintptr_t i = 0; i < 500; ++i)
        ASSERT_EQ(args[i], i + 1);
    EXPECT_EQ(args[500], 1000u) << "the general queue waited for a passive thread";
    auto threads = b.log.per_thread();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[std::this_thread::get_id()], 10u) << "10 items of 1 ms, then the deadline";
    EXPECT_EQ(s->core.workers[0]->runs(), 1u);
}

// Runs on the serializer and gives it up early, as the egress layer does.
struct early_release {
    cl::serializer* s = nullptr;
    run_log other;
    bool owner_before = false, owner_after_wake = false, entered_again = false, owner_at_end = false;
    bool wait_for_takeover = false;

    static void run(void* self, uintptr_t)
    {
        auto* e = static_cast<early_release*>(self);
        e->owner_before = cl::serializer_in_owner(e->s);
        if (e->wait_for_takeover)
            cl::serializer_post(e->s, serializer_mode::run_if_idle, run_log::record, &e->other, 7);
        cl::serializer_wake_worker(e->s);
        e->owner_after_wake = cl::serializer_in_owner(e->s);
        if (e->wait_for_takeover)
            e->other.all_done.wait();   // a worker runs it while this item still runs
        e->entered_again = cl::serializer_enter_if_owner(e->s);
        e->owner_at_end = cl::serializer_in_owner(e->s);
    }
};

TEST_F(serializer_fixture, early_release_lets_a_worker_take_over)
{
    build(1);
    struct row { bool queued_work; bool entered_again; };
    const row rows[] = {{false, true}, {true, false}};
    for (const row& r : rows) {
        early_release e;
        e.s = s.get();
        e.wait_for_takeover = r.queued_work;
        e.other.expected = 1;
        cl::serializer_post(s.get(), serializer_mode::queue_and_run, early_release::run, &e, 0);
        EXPECT_TRUE(e.owner_before);
        EXPECT_FALSE(e.owner_after_wake);
        EXPECT_EQ(e.entered_again, r.entered_again) << r.queued_work;
        EXPECT_EQ(e.owner_at_end, r.entered_again) << r.queued_work;
        if (r.queued_work) {
            auto threads = e.other.per_thread();
            ASSERT_EQ(threads.size(), 1u);
            EXPECT_NE(threads.begin()->first, std::this_thread::get_id());
        }
        // Either way the serializer is not stuck; without a takeover it is
        // free at once and the next item runs inline.
        run_log next;
        next.expected = 1;
        cl::serializer_post(s.get(), serializer_mode::run_if_idle, run_log::record, &next, 1);
        next.all_done.wait();
        if (!r.queued_work) {
            EXPECT_EQ(next.per_thread().begin()->first, std::this_thread::get_id());
        }
    }
}

// The only worker gives the serializer up early; another thread takes it
// over inline, an item is queued behind that holder, and the holder lets go
// while the worker is still inside its item (so no worker is idle to wake).
// The worker, back from its item, runs what was left rather than going idle
// with it queued.
TEST_F(serializer_fixture, work_left_by_a_holder_that_took_over_runs_when_the_worker_comes_back)
{
    build(1);
    struct released_then_held {
        cl::serializer* s = nullptr;
        cl::event released, gate;
        static void run(void* self, uintptr_t)
        {
            auto* r = static_cast<released_then_held*>(self);
            cl::serializer_wake_worker(r->s);
            r->released.set();
            r->gate.wait();
        }
    } worker_item;
    worker_item.s = s.get();
    cl::serializer_post(s.get(), serializer_mode::queue_and_wake, released_then_held::run, &worker_item, 0);
    worker_item.released.wait();

    holder inline_item;
    std::thread taker(
        [&] { cl::serializer_post(s.get(), serializer_mode::run_if_idle, holder::hold, &inline_item, 0); });
    inline_item.entered.wait();
    run_log left;
    left.expected = 1;
    // Queued behind the holder, which runs nothing but its own item.
    cl::serializer_post(s.get(), serializer_mode::queue_and_run, run_log::record, &left, 5);
    inline_item.gate.set();
    taker.join();

    worker_item.gate.set();
    // The worker is idle again once its item and whatever it took on are over.
    for (;;) {
        cl::mutex_auto guard(&s->core.lock);
        if (s->core.idle_mask == 1u && !s->core.busy)
            break;
        guard.unlock();
        std::this_thread::yield();
    }
    EXPECT_EQ(left.args(), std::vector<uintptr_t>{5});
    cl::mutex_auto guard(&s->core.lock);
    EXPECT_TRUE(s->core.main_queue.empty() && s->core.general_queue.empty() && s->core.schedule_queue.empty());
}

// Free but with items still waiting for the worker woken for them: an item
// submitted "run if idle" queues behind those due before it (its own queue
// and the ones that run ahead of it) instead of overtaking them, and wakes a
// worker of its own should none be on its way. Work of the general queue,
// which runs last anyway, does not hold a packet back. (The workers get no
// thread here, so what waits stays queued until a caller runs the queues.)
TEST_F(serializer_fixture, run_if_idle_keeps_its_place_behind_items_waiting_for_a_worker)
{
    build(2, false);
    run_log log;
    auto command = [&](serializer_mode mode, uintptr_t n) {
        cl::serializer_post_command(s.get(), mode, run_log::record, &log, reinterpret_cast<void*>(n), nullptr);
    };
    command(serializer_mode::queue_and_wake, 1);
    EXPECT_EQ(s->core.idle_mask, 2u) << "worker 0 was woken for the first item";
    command(serializer_mode::run_if_idle, 2);
    EXPECT_TRUE(log.args().empty()) << "the second item ran ahead of the first";
    EXPECT_EQ(s->core.idle_mask, 0u) << "worker 1 was woken for the second item";
    cl::transfer_block* first = new_packet();
    s->send(first);   // a packet of the same queue waits too
    EXPECT_EQ(bottom.arrival_count(), 0u);
    command(serializer_mode::queue_and_run, 3);
    EXPECT_EQ(log.args(), (std::vector<uintptr_t>{1, 2, 3}));
    ASSERT_EQ(bottom.arrival_count(), 1u);

    cl::serializer_post(s.get(), serializer_mode::queue_and_wake, run_log::record, &log, 4);
    cl::transfer_block* second = new_packet();
    s->send(second);
    ASSERT_EQ(bottom.arrival_count(), 2u) << "general work held a packet back";
    EXPECT_EQ(bottom.arrivals()[1].object, second);
    cl::serializer_post(s.get(), serializer_mode::run_if_idle, run_log::record, &log, 5);
    EXPECT_EQ(log.args(), (std::vector<uintptr_t>{1, 2, 3}));
    cl::serializer_post(s.get(), serializer_mode::queue_and_run, run_log::record, &log, 6);
    EXPECT_EQ(log.args(), (std::vector<uintptr_t>{1, 2, 3, 4, 5, 6}));
    // Nothing waits: the serializer is idle again and runs the item inline.
    command(serializer_mode::run_if_idle, 7);
    EXPECT_EQ(log.args(), (std::vector<uintptr_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(serializer_fixture, cancel_posted_removes_only_exact_matches)
{
    build(1, false);
    run_log log, other_data;
    auto post = [&](cl::serializer_callback fn, void* data, uintptr_t arg) {
        cl::serializer_post(s.get(), serializer_mode::queue_and_wake, fn, data, arg);
    };
    post(run_log::record, &log, 1);
    post(run_log::record, &log, 1);
    post(run_log::record, &log, 2);
    post(run_log::record, &other_data, 1);
    EXPECT_EQ(cl::serializer_cancel_posted(s.get(), serializer_queue_id::main, cl::serializer_kind::call,
                                           run_log::record, &log, 1), 0u) << "another queue";
    EXPECT_EQ(cl::serializer_cancel_posted(s.get(), serializer_queue_id::general, cl::serializer_kind::schedule,
                                           run_log::record, &log, 1), 0u) << "another kind";
    EXPECT_EQ(cl::serializer_cancel_posted(s.get(), serializer_queue_id::general, cl::serializer_kind::call,
                                           run_log::record, &log, 1), 2u);
    cl::serializer_post(s.get(), serializer_mode::queue_and_run, run_log::record, &log, 3);
    EXPECT_EQ(log.args(), (std::vector<uintptr_t>{2, 3}));
    EXPECT_EQ(other_data.args(), (std::vector<uintptr_t>{1}));
}

// A text command as the command routing queues it: the request stays pending
// until the worker completes it, or the abandon path does.
struct pending_request {
    cl::event completed;
    std::atomic<int> completions{0};
    std::atomic<int> status{1};   // 1 pending, 0 answered, -1 failed
    static void answer(void* chain, uintptr_t cmd)
    {
        auto* r = reinterpret_cast<pending_request*>(cmd);
        r->status = 0;
        ++r->completions;
        r->completed.set();
    }
    static void fail(void* chain, uintptr_t cmd)
    {
        auto* r = reinterpret_cast<pending_request*>(cmd);
        r->status = -1;
        ++r->completions;
        r->completed.set();
    }
    void post(cl::serializer* s, serializer_mode mode)
    {
        cl::serializer_post_command(s, mode, answer, nullptr, this, fail);
    }
};

std::atomic<int> never_runs{0};
void must_not_run(void*, uintptr_t) { ++never_runs; }

TEST_F(serializer_fixture, shutdown_drops_queued_work_and_fails_queued_commands)
{
    collect trace;
    collect errors;
    cl::tracer_add(&cl::msg_tracer, &trace);
    cl::tracer_add(&cl::error_tracer, &errors);
    never_runs = 0;
    build(1);

    // The worker holds the serializer and then stops it from inside, as the
    // chain's shutdown completion does.
    holder h;
    h.shutdown_after = s.get();
    h.post_to_worker(s.get());
    cl::transfer_block* queued_pkt = new_packet();
    s->send(queued_pkt);
    cl::serializer_post(s.get(), serializer_mode::run_if_idle, must_not_run, nullptr, 0);
    cl::serializer_post_schedule(s.get(), serializer_mode::run_if_idle, must_not_run, nullptr, 0);
    pending_request queued;
    queued.post(s.get(), serializer_mode::queue_and_run);
    EXPECT_EQ(queued.status.load(), 1);
    h.gate.set();
    queued.completed.wait();
    EXPECT_EQ(queued.status.load(), -1) << "completed with a failure, not left pending";
    EXPECT_EQ(packets_freed.load(), 1);
    EXPECT_EQ(bottom.arrival_count(), 0u);

    // After the stop nothing runs: packets are released at once, commands
    // fail at once, messages are released.
    cl::serializer_post(s.get(), serializer_mode::queue_and_run, must_not_run, nullptr, 0);
    cl::serializer_post_schedule(s.get(), serializer_mode::run_if_idle, must_not_run, nullptr, 0);
    s->receive(new_packet());
    EXPECT_EQ(packets_freed.load(), 2);
    pending_request late;
    late.post(s.get(), serializer_mode::queue_and_run);
    EXPECT_EQ(late.status.load(), -1);
    counted_message msg;
    s->connect(&msg);
    EXPECT_EQ(msg.count.load(), 0);
    s->notify(1, 1);
    EXPECT_EQ(cl::serializer_cancel_posted(s.get(), serializer_queue_id::general, cl::serializer_kind::call,
                                           must_not_run, nullptr, 0), 0u);

    s.reset();   // waits for the worker that stopped its own serializer
    EXPECT_EQ(never_runs.load(), 0);
    EXPECT_EQ(bottom.arrival_count(), 0u);
    EXPECT_EQ(queued.completions.load(), 1);
    EXPECT_EQ(late.completions.load(), 1);
    cl::tracer_remove(&cl::msg_tracer, &trace);
    cl::tracer_remove(&cl::error_tracer, &errors);
    EXPECT_EQ(trace.text, "shutting down worker threads\nworker threads have been shut down\n");
    EXPECT_EQ(errors.text, "") << "no worker waited for itself";
}

TEST_F(serializer_fixture, destruction_waits_for_a_worker_busy_beyond_the_stop_time)
{
    collect errors;
    cl::tracer_add(&cl::error_tracer, &errors);
    build(1);
    holder h;
    h.post_to_worker(s.get());
    std::atomic<bool> over_at_return{false};
    std::thread destroyer([&] {
        s.reset();
        over_at_return = h.over.load();
    });
    nt::await_timed_waiters(1);   // the stop of the worker, with its 10 s
    clock.advance_ms(10000);
    errors.written.wait();
    EXPECT_EQ(errors.text, "thread_obj::stop_thread: wait returned 0x00000102\n");
    // The worker's thread still runs on its object: the destruction goes on
    // only when it has ended.
    h.gate.set();
    destroyer.join();
    cl::tracer_remove(&cl::error_tracer, &errors);
    EXPECT_TRUE(over_at_return.load());
}

TEST_F(serializer_fixture, shutdown_from_outside_stops_idle_workers_and_answers_nothing_twice)
{
    build(std::min(3u, nt::active_processor_count()));
    pending_request answered;
    answered.post(s.get(), serializer_mode::queue_and_run);
    EXPECT_EQ(answered.status.load(), 0);
    cl::serializer_shutdown(s.get());
    cl::serializer_shutdown(s.get());   // a second stop changes nothing
    for (auto& w : s->core.workers)
        EXPECT_FALSE(w->has_thread());
    EXPECT_EQ(answered.completions.load(), 1);
}

// Packets that can never run are released, not lost: a serializer with no
// layer below, and a packet still queued when the serializer is destroyed.
struct queue_then_expire {
    cl::serializer* s = nullptr;
    nt::fake_clock* clock = nullptr;
    static void run(void* self, uintptr_t)
    {
        auto* q = static_cast<queue_then_expire*>(self);
        q->s->send(new_packet());   // busy: queued
        q->clock->advance_ms(10);   // the DPC's time is up
    }
};

TEST_F(serializer_fixture, packets_that_cannot_run_are_released)
{
    {
        cl::serializer alone(1, nullptr);
        alone.send(new_packet());
        alone.receive(new_packet());
        EXPECT_EQ(packets_freed.load(), 2);
    }
    build(1, false);
    queue_then_expire q{s.get(), &clock};
    {
        in_dpc dpc;
        cl::serializer_post_command(s.get(), serializer_mode::queue_and_run, queue_then_expire::run, &q, nullptr,
                                    nullptr);
    }
    EXPECT_EQ(packets_freed.load(), 2) << "still queued";
    s.reset();
    EXPECT_EQ(packets_freed.load(), 3);
    EXPECT_EQ(bottom.arrival_count(), 0u);
}

// Packets wait in the queue while the serializer is busy up to a bound in
// bytes as well as in packets; a packet beyond either is dropped and
// counted, and what ran takes its bytes off the queue's count.
std::atomic<int> bound_drops{0};
struct fill_while_busy {
    cl::serializer* s = nullptr;
    uint32_t size = 0, count = 0;
    static void run(void* self, uintptr_t)
    {
        auto* f = static_cast<fill_while_busy*>(self);
        for (uint32_t i = 0; i < f->count; ++i) {
            cl::transfer_block* b = cl::transfer_block_new(f->size, 1, 0, 0);
            b->set_length(f->size);
            f->s->send(b);
        }
    }
};

TEST_F(serializer_fixture, the_queue_is_bounded_in_packets_and_bytes)
{
    const cl::packet_drop_hook old = cl::set_packet_drop_hook([](bool) { ++bound_drops; });
    struct row {
        uint32_t size, count, dropped;
    };
    const uint32_t large = 60000, fit = uint32_t(cl::max_queued_packet_bytes / large);
    const row rows[] = {{64, uint32_t(cl::max_queued_packets) + 5, 5}, {large, fit + 7, 7}, {large, fit, 0}};
    build(1, false);
    for (const row& r : rows) {
        bound_drops = 0;
        const size_t arrived = bottom.arrival_count();
        fill_while_busy f{s.get(), r.size, r.count};
        cl::serializer_post_command(s.get(), serializer_mode::queue_and_run, fill_while_busy::run, &f, nullptr,
                                    nullptr);
        EXPECT_EQ(bound_drops.load(), int(r.dropped)) << r.size;
        EXPECT_EQ(bottom.arrival_count() - arrived, size_t(r.count - r.dropped)) << r.size;
        EXPECT_EQ(s->core.main_queue_packet_bytes, 0u) << r.size;
    }
    cl::set_packet_drop_hook(old);
}

}  // namespace
