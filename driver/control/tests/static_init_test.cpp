// static_init_test.cpp: the driver's static objects: a whole start and
// unload, a start that fails part-way, the state before the settings are
// loaded, the seeds, the ping payload, and the runtime's start-up reads.
#include "driver/control/driver_statics.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/ini/cached_ini.h"
#include "common/timer/passive_timer.h"
#include "common/trace/default_traces.h"
#include "driver/control/global_settings.h"
#include "driver/control/kernel_user_sharer.h"
#include "driver/control/timer_styles.h"
#include "driver/control/var_registry.h"
#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/nt/debug.h"

namespace {

// Nothing of the driver's static objects is left.
void expect_all_gone()
{
    // The accessors answer null once their objects are gone, so these checks hold only after
    // rt::run_exit_callbacks() and would fail between a start and its unload.
    EXPECT_EQ(fast_timer(), nullptr);
    EXPECT_EQ(slow_timer(), nullptr);
    EXPECT_EQ(flush_timer(), nullptr);
    EXPECT_EQ(settings_ini(), nullptr);
    EXPECT_EQ(global_ini(), nullptr);
    EXPECT_EQ(the_global_settings(), nullptr);
    EXPECT_EQ(global_sharer(), nullptr);
    EXPECT_EQ(program_data_dir(), nullptr);
    EXPECT_EQ(ping_payload(), nullptr);
    EXPECT_FALSE(cl::default_file_trace);
    EXPECT_FALSE(cl::default_debug_trace);
    EXPECT_FALSE(cl::msg_tracer.enabled);
    EXPECT_FALSE(cl::error_tracer.enabled);
    // The name table is a static object too: while it is built style 5 answers "tsc_raw", and
    // without it the lookup falls back to "unknown" instead of failing.
    EXPECT_EQ(timerstyle_name(1), u"unknown");
    // Running the exit callbacks also empties their list, so the next start in this process
    // registers its clean-ups from zero.
    EXPECT_EQ(rt::exit_list_count(), 0u);
}

// Gives each start its own machine root and fake clock. It must outlive the driver's static
// objects, so the tests run the exit callbacks in their bodies, before the fixture is destroyed.
struct start_fixture {
    machine::test_root root;
    nt::fake_clock clock;
    // The error flag is shared by the whole process; cleared here, a failure noted earlier cannot
    // make this start fail.
    start_fixture() { rt::init_error = false; }
};

TEST(static_init, a_start_builds_every_row_and_the_unload_removes_them)
{
    start_fixture f;
    // The tables must be in place before the initializers run. The failure test installs its own
    // shortened ones, so a test that wants the whole start installs the driver's again.
    install_driver_init_tables();
    ASSERT_TRUE(rt::run_static_initializers());
    ASSERT_NE(fast_timer(), nullptr);
    ASSERT_NE(the_global_settings(), nullptr);
    // The settings object must hold the very global.ini object the accessor gives, not a second
    // one, or a load into the file would not reach the variables.
    EXPECT_EQ(the_global_settings()->ini, global_ini());
    EXPECT_EQ(global_ini()->write_delay, 2000u);
    EXPECT_EQ(data_ini()->timer, slow_timer());
    EXPECT_TRUE(cl::tracer_contains(&cl::msg_tracer, cl::default_file_trace.get()));
    EXPECT_TRUE(cl::tracer_contains(&cl::error_tracer, cl::default_debug_trace.get()));
    EXPECT_EQ(timerstyle_name(5), u"tsc_raw");
    EXPECT_NE(global_sharer(), nullptr);
    EXPECT_NE(program_data_dir(), nullptr);
    EXPECT_EQ(rt::current_pool_type, nt::pool_type::non_paged_nx);   // the machine root's system is 10.0

    rt::run_exit_callbacks();
    expect_all_gone();
}

// The clean-ups of the rows built so far run, newest first, and no others.
TEST(static_init, a_start_that_fails_cleans_up_what_was_built)
{
    start_fixture f;
    // Static, so the rows live on after the test body has ended; cleared first, so that a repeated
    // run in one process does not append to the old rows.
    static std::vector<rt::init_fn> table;
    table.clear();
    bool reached_global_ini = false;
    // Takes the driver's real rows in their order up to and including global.ini, found by name,
    // so the test keeps working when rows are added before it.
    for (const static_row& row : driver_static_rows()) {
        table.push_back(row.init);
        if (std::string_view(row.name) == "global.ini") {
            reached_global_ini = true;
            break;
        }
    }
    ASSERT_TRUE(reached_global_ini);
    // This row fails by setting the flag, not by a return value, so the runner has to look at the
    // flag after the row returns and before it calls the next one.
    table.push_back([] { rt::init_error = true; });
    table.push_back([] { FAIL() << "a row after the failed one ran"; });
    rt::set_init_tables({.early = {}, .statics = table, .pre_terminators = {}, .terminators = {}});

    // A failed start only reports false. What was built stays alive, as the next checks show,
    // until the exit callbacks are run.
    EXPECT_FALSE(rt::run_static_initializers());
    EXPECT_NE(global_ini(), nullptr);
    EXPECT_NE(the_global_settings(), nullptr);
    EXPECT_EQ(reg_home_all(), nullptr);         // built after global.ini: never built
    EXPECT_EQ(timerstyle_name(1), u"unknown");
    rt::run_exit_callbacks();
    expect_all_gone();
    rt::init_error = false;
}

TEST(static_init, before_the_settings_load_variables_hold_their_registry_copy_or_default)
{
    start_fixture f;
    // Written before the start because the variables pick up their registry copy while they are
    // built. latency gets no copy here and so shows its default of 2.
    var_registry::write(std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\Korvalune\\param"), u"udp_timeout",
                        uint32_t(5));
    install_driver_init_tables();
    ASSERT_TRUE(rt::run_static_initializers());
    EXPECT_EQ(the_global_settings()->udp_timeout, 5u);
    EXPECT_EQ(the_global_settings()->latency, 2u);
    // Shows that the 5 came from the registry, since global.ini has not been loaded.
    EXPECT_FALSE(the_global_settings()->ini_loaded());
    rt::run_exit_callbacks();
}

TEST(static_init, the_ping_payload_repeats_its_text)
{
    start_fixture f;
    install_driver_init_tables();
    ASSERT_TRUE(rt::run_static_initializers());
    const std::string& p = *ping_payload();
    // The text has 19 characters with its newline. 78 whole copies fill 1482 bytes and leave 18,
    // so the last copy loses its newline and byte 1499 is its final 't'.
    ASSERT_EQ(p.size(), 1500u);
    EXPECT_EQ(p.substr(0, 19), "They made me do it\n");
    EXPECT_EQ(p.substr(78 * 19), std::string("They made me do it\n").substr(0, 18));   // the 79th copy, cut
    EXPECT_EQ(p[1499], 't');
    rt::run_exit_callbacks();
}

TEST(static_init, random_states_from_one_value)
{
    // Worked out by hand: value mod 714025; (value div 714025) mod 312500;
    // (low 32 bits of the value) mod 714025.
    struct row {
        // The rows sit on the edges: 714024 is the last value without a carry, 714025 gives
        // remainder 0 and quotient 1, and in 223132812507 the quotient 312500 itself wraps to 0,
        // leaving 7.
        uint64_t value;
        uint32_t meta0, meta1, ping;
    } rows[] = {
        {0, 0, 0, 0},
        {714024, 714024, 0, 714024},
        {714025, 0, 1, 0},
        {223132812507, 7, 0, 259236},                       // 714025 * 312500 + 7
        {81985529216486895, 446770, 88305, 581117},         // 0x0123456789ABCDEF
        {18446744073709551615u, 559990, 181265, 106920},    // 2^64 - 1
    };
    for (const row& r : rows) {
        seed_random_states(r.value);
        EXPECT_EQ(meta_random[0], r.meta0) << r.value;
        EXPECT_EQ(meta_random[1], r.meta1) << r.value;
        EXPECT_EQ(ping_random, r.ping) << r.value;
    }
    // 714024 is the largest state, so it gives the largest intermediate: 714024 * 4096 + 150889 =
    // 2924793193, which still fits 32 unsigned bits.
    uint32_t x = 714024;
    uint32_t next = random_step(x);
    EXPECT_EQ(next, 146793u);   // (714024 * 4096 + 150889) mod 714025
    EXPECT_EQ(x, next);   // the step writes the state it returns
}

TEST(static_init, assertion_switches_follow_the_registry_and_the_debugger)
{
    struct row {
        // When false, crash_bugcheck is not written at all, and a missing value must count as off.
        bool write;
        uint32_t crash_bugcheck;
        bool debugger, list_checks;
    } rows[] = {
        {false, 0, false, false},
        {true, 0, true, false},
        {true, 1, false, true},
        {true, 7, true, true},
    };
    for (const row& r : rows) {
        // A new root for each row, so that a value written for one row is not found by the next.
        machine::test_root root;
        if (r.write) {
            auto store = machine::registry();
            machine::key_id key = 0;
            ASSERT_EQ(store->create_key(machine::no_key, u"\\Registry\\Machine\\software\\tumo\\assert", key),
                      nt::status::success);
            ASSERT_EQ(store->set_value(key, u"crash_bugcheck", machine::reg_dword,
                                       machine::reg_dword_bytes(r.crash_bugcheck)),
                      nt::status::success);
        }
        // Has to be set before assert_init(), which takes over the debugger's state at that
        // moment.
        nt::set_kernel_debugger_enabled(r.debugger);
        // assert_init() works once per start, so without this reset the later rows would still see
        // the first row's switches.
        rt::assert_reset();
        rt::assert_init();
        EXPECT_EQ(rt::debugger_present, r.debugger);
        EXPECT_EQ(rt::list_checks, r.list_checks);
        rt::assert_init();   // once per start: a second call changes nothing
        nt::set_kernel_debugger_enabled(false);
        rt::assert_reset();
    }
}

}  // namespace
