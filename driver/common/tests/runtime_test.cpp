// runtime_test.cpp: static initialisation, the exit list, assertions.
#include "driver/common/runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "common/packet/list.h"
#include "common/text/char_class.h"
#include "common/trace/tracer.h"
#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"
#include "platform/nt/debug.h"

namespace {

std::vector<int> calls;

// 513 different callbacks, each recording its own number, so that a lost,
// repeated or reordered entry shows in the order of the calls.
template <int I>
void record_exit()
{
    calls.push_back(I);
}
template <int... I>
constexpr std::array<rt::init_fn, sizeof...(I)> numbered_exits(std::integer_sequence<int, I...>)
{
    return {&record_exit<I>...};
}
constexpr auto exits = numbered_exits(std::make_integer_sequence<int, 513>());

TEST(exit_list, grows_past_512_and_runs_last_registered_first)
{
    calls.clear();
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(rt::atexit(exits[size_t(i)]), 0);
    EXPECT_EQ(rt::exit_list_capacity(), 512u);
    ASSERT_EQ(rt::atexit(exits[512]), 0);   // the 513th grows the list and keeps the first 512
    EXPECT_EQ(rt::exit_list_count(), 513u);
    EXPECT_EQ(rt::exit_list_capacity(), 1024u);
    rt::set_init_tables({});
    rt::run_exit_callbacks();
    std::vector<int> expected;
    for (int i = 512; i >= 0; --i)
        expected.push_back(i);
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(rt::exit_list_count(), 0u);
    EXPECT_EQ(rt::exit_list_capacity(), 0u);
}

// A small image: three static objects, the second of which fails.
void build_a() { calls.push_back(1); rt::atexit([] { calls.push_back(-1); }); }
void build_b_fails() { calls.push_back(2); rt::init_error = true; }
void build_c() { calls.push_back(3); rt::atexit([] { calls.push_back(-3); }); }
void terminator() { calls.push_back(99); }

TEST(static_init, failed_initialiser_stops_the_table_and_unwinds_what_was_built)
{
    calls.clear();
    static const rt::init_fn statics[] = {build_a, nullptr, build_b_fails, build_c};
    static const rt::init_fn terms[] = {terminator};
    rt::set_init_tables({{}, statics, {}, terms});
    rt::init_error = false;
    EXPECT_FALSE(rt::run_static_initializers());
    rt::run_exit_callbacks();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, -1}));   // no c, no terminator
    rt::init_error = false;
}

TEST(static_init, whole_table_runs_and_terminators_follow_the_exit_list)
{
    calls.clear();
    static const rt::init_fn statics[] = {build_a, build_c};
    static const rt::init_fn terms[] = {nullptr, terminator};
    rt::set_init_tables({{}, statics, {}, terms});
    EXPECT_TRUE(rt::run_static_initializers());
    rt::run_exit_callbacks();
    EXPECT_EQ(calls, (std::vector<int>{1, 3, -3, -1, 99}));
    rt::set_init_tables({});
}

TEST(assertions, raisers_trace_and_stop_with_their_reason)
{
    struct row { void (*raise)(); const char* text; const char* stop; };
    const row rows[] = {
        {rt::xout_of_range, "_Xout_of_range error", "STOP: 0xD7D7D7D7 \\(0x0000000000000004"},
        {rt::xlength_error, "_Xlength error", "STOP: 0xD7D7D7D7 \\(0x0000000000000005"},
        {rt::invalid_parameter_noinfo_noreturn, "invalid_parameter_noinfo_noreturn error",
         "STOP: 0xD7D7D7D7 \\(0x0000000000000009"},
    };
    for (const row& r : rows)
        EXPECT_EXIT(
            {
                // The error list has no sinks here: the text goes nowhere but
                // the stop line names the reason.
                nt::set_debug_output_hook([](uint32_t, uint32_t, std::string_view t) {
                    fprintf(stderr, "%.*s", int(t.size()), t.data());
                });
                cl::tracer_disable(&cl::error_tracer);   // falls back to the debugger output
                r.raise();
            },
            testing::ExitedWithCode(3), std::string(r.text) + "\n(.|\n)*" + r.stop);
}

TEST(assertions, debugger_gets_a_breakpoint_before_the_stop)
{
    EXPECT_EXIT(
        {
            nt::set_kernel_debugger_enabled(true);
            rt::debugger_present = true;
            nt::set_bug_check_hook([](uint32_t, uint64_t, uint64_t, uint64_t, uint64_t) {
                fprintf(stderr, "breaks=%u\n", nt::debug_breaks_taken());
            });
            rt::assert_fail("Assertion failed: !is_head()", 8);
        },
        testing::ExitedWithCode(3), "breaks=1\n(.|\n)*0x0000000000000008");
}

// The registry value crash_bugcheck decides whether the lists check their
// links: a node whose neighbours do not point back is passed over without
// it, and stops the system with reason 8 with it.
TEST(assertions, crash_bugcheck_switches_the_list_checks)
{
    struct row { bool write; uint32_t crash_bugcheck; bool stops; };
    const row rows[] = {{false, 0, false}, {true, 0, false}, {true, 1, true}, {true, 7, true}};
    for (const row& r : rows) {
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
        rt::assert_reset();
        rt::assert_init();
        auto unlink_broken = [] {
            cl::list_head l;
            cl::list_node a, b;
            cl::list_push_back(l, &a);
            cl::list_push_back(l, &b);
            b.prev = &l.head;   // b no longer points back at a
            cl::list_unlink(&a);
        };
        if (r.stops)
            EXPECT_EXIT(unlink_broken(), testing::ExitedWithCode(3),
                        "Assertion failed: next->prev == this(.|\n)*STOP: 0xD7D7D7D7 \\(0x0000000000000008")
                << r.crash_bugcheck;
        else
            unlink_broken();   // goes unnoticed
        rt::assert_reset();
        EXPECT_FALSE(rt::list_checks);
    }
}

// The assertion variable writes the runtime's flag through its address: the
// lists read that same byte.
TEST(assertions, the_runtime_flag_is_the_switch_of_the_lists)
{
    EXPECT_EQ(&rt::list_checks, &cl::list_checks);
    cl::list_node loose;
    EXPECT_EQ(cl::list_unlink(&loose), nullptr);   // checks off: a loose node is left alone
    EXPECT_EXIT(
        {
            bool* variable = &rt::list_checks;
            *variable = true;
            cl::list_unlink(&loose);
        },
        testing::ExitedWithCode(3), "Assertion failed: !is_head\\(\\)(.|\n)*STOP: 0xD7D7D7D7 \\(0x0000000000000008");
}

TEST(pool_type, no_execute_pool_from_windows_6_2)
{
    EXPECT_EQ(rt::pool_type_for_version(601), nt::pool_type::non_paged);
    EXPECT_EQ(rt::pool_type_for_version(602), nt::pool_type::non_paged_nx);
    EXPECT_EQ(rt::pool_type_for_version(1000), nt::pool_type::non_paged_nx);
}

TEST(self_test, integer_text_of_minus_one_is_right_so_nothing_is_traced)
{
    struct collect : cl::trace_base {
        std::string text;
        void write(std::string_view t, bool) override { text += t; }
        void flush(bool) override {}
    } errors;
    cl::tracer_add(&cl::error_tracer, &errors);
    rt::i64toa_self_test();
    cl::tracer_remove(&cl::error_tracer, &errors);
    EXPECT_EQ(errors.text, "");
}

TEST(char_classes, all_of_class_tests_every_byte)
{
    EXPECT_TRUE(rt::chars_all_of_class("", 0, cl::cc_digit));
    EXPECT_TRUE(rt::chars_all_of_class("0123", 4, cl::cc_digit));
    EXPECT_FALSE(rt::chars_all_of_class("01a3", 4, cl::cc_digit));
    EXPECT_FALSE(rt::chars_all_of_class("\xe4", 1, 0xffff));   // bytes from 0x80 have no class
}

}  // namespace
