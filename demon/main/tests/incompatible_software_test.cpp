// incompatible_software_test.cpp: the firewall recognised by a window of
// another process, the module behind it and its version resource; the
// security suites' registry keys and the hint counters; the hints shown 5 s
// later; closing a window class at exit.
#include "demon/main/incompatible_software.h"

#include <gtest/gtest.h>

#include "common/registry/winreg_key.h"
#include "common/timer/global_timers.h"
#include "demon/main/tests/tray_fixture.h"
#include "demon/system/tests/window_program_run.h"
#include "platform/nt/clock.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/version/version_strings.h"

namespace {

using tray_test::count;

struct incompatible_software : tray_test::tray_fixture {
    incompatible_software() { load_language_files(); }
    ~incompatible_software() override { demon::cancel_incompatible_software_hints(); }

    static void add_suite_key(int n)
    {
        cl::winreg_key key;
        const std::u16string path = u"Software\\kasperskylab\\protected\\avp" + cl_number(n);
        ASSERT_TRUE(cl::winreg_create(key, path.c_str(), win::hkey_local_machine, 0, win::key_all_access));
    }
    static std::u16string cl_number(int n)
    {
        const std::string s = std::to_string(n);
        return std::u16string(s.begin(), s.end());
    }
    int32_t programs(const char16_t* key) { return demon::tray().global_ini.get_int(u"programs", key, -1); }

    // The start-up's look with the timer threads running, as the program
    // starts them before it looks: a timer whose thread was stopped is
    // closed until the next start and drops the hint's job.
    static void check_with_timers_running()
    {
        cl::timer_threads_start(nullptr, nullptr);
        demon::check_incompatible_software();
    }
    // Moves the clock 6 s and returns once the jobs due by then have run,
    // then stops the timer threads; the message boxes shown meanwhile.
    std::string boxes_after_hint_delay()
    {
        clock.advance_ms(6000);
        cl::slow_timer.stop_wait(0);
        demon::cancel_incompatible_software_hints();
        cl::timer_threads_stop();
        return message_boxes();
    }
    nt::fake_clock clock;
};

// A window titled as the firewall's, run from a program file named as its
// agent, with the version strings the case gives.
TEST_F(incompatible_software, the_firewall_is_recognised_by_window_module_and_version_strings)
{
    window_program_run agent("S\\smc.exe", "AgentClass", "close", "--title=Sygate-Personal-Firewall");
    const struct {
        const char* name;
        std::vector<win::version_translation> strings;
        bool found;
    } cases[] = {
        {"company and product match", {{0x0409, 0x04B0, {{u"CompanyName", u"Sygate Technologies"}, {u"ProductName", u"Personal FIREWALL"}}}}, true},
        {"product without firewall", {{0x0409, 0x04B0, {{u"CompanyName", u"Sygate Technologies"}, {u"ProductName", u"Agent"}}}}, false},
        {"fields met in different translations",
         {{0x0407, 0x04E4, {{u"ProductName", u"Firewall"}}}, {0x0409, 0x04B0, {{u"CompanyName", u"sygate"}}}}, true},
        {"no version resource", {}, false},
    };
    for (const auto& c : cases) {
        win::set_file_version_strings(u"C:\\S\\smc.exe", c.strings);
        EXPECT_EQ(demon::find_software_by_module(demon::sygate_criteria()), c.found) << c.name;
    }

    // A title with no module name matches a window but names no module.
    demon::window_search search;
    search.title = u"sygate";
    EXPECT_EQ(demon::find_matching_window(search), u"");
    EXPECT_TRUE(search.found);
    EXPECT_FALSE(demon::find_software_by_module({{u"title", u"Sygate"}}));
    // Another module name, another class, another title: nothing.
    EXPECT_FALSE(demon::find_software_by_module({{u"title", u"Sygate"}, {u"modname", u"other.exe"}}));
    EXPECT_FALSE(demon::find_software_by_module({{u"class", u"NoSuchClass"}, {u"modname", u"smc.exe"}}));
    EXPECT_FALSE(demon::find_software_by_module({{u"title", u"Norton"}, {u"modname", u"smc.exe"}}));
    // The later pair of a key wins.
    EXPECT_TRUE(demon::find_software_by_module({{u"title", u"Norton"}, {u"TITLE", u"personal"}, {u"modname", u"SMC.EXE"}}));

    // Found and not yet shown: the hint comes 5 s later, once.
    win::set_file_version_strings(u"C:\\S\\smc.exe", cases[0].strings);
    check_with_timers_running();
    const std::string boxes = boxes_after_hint_delay();
    EXPECT_EQ(count(boxes, "A Sygate firewall runs on this computer."), 1u) << boxes;
    EXPECT_EQ(programs(u"sygate"), 1);
    check_with_timers_running();
    EXPECT_EQ(count(boxes_after_hint_delay(), "A Sygate firewall"), 1u) << "no second hint";
    win::set_file_version_strings(u"C:\\S\\smc.exe", {});
}

TEST_F(incompatible_software, the_security_suite_hint_follows_its_keys_and_counter)
{
    const struct {
        const char* name;
        std::vector<int> keys;
        int32_t shown_before;   // -1: absent
        bool hint;
        int32_t shown_after;
    } cases[] = {
        {"no keys", {}, -1, false, -1},
        {"old suite alone", {9}, -1, true, 1},
        {"old and current suite", {10, 15}, -1, false, -1},
        {"newest number counts too", {9, 30}, -1, false, -1},
        {"a last time", {10}, 2, true, 3},
        {"shown three times", {9}, 3, false, 3},
    };
    for (const auto& c : cases) {
        cl::winreg_delete_key_tree(u"Software\\kasperskylab", win::hkey_local_machine);
        demon::tray().global_ini.delete_key(u"programs", u"kaspersky");
        std::filesystem::remove(root.path() / "message_boxes.log");
        for (int n : c.keys) add_suite_key(n);
        if (c.shown_before >= 0) demon::tray().global_ini.set_int(u"programs", u"kaspersky", c.shown_before, false);
        check_with_timers_running();
        EXPECT_EQ(programs(u"kaspersky"), c.shown_after) << c.name;
        const std::string boxes = boxes_after_hint_delay();
        EXPECT_EQ(count(boxes, "An older Kaspersky security product"), c.hint ? 1u : 0u) << c.name << boxes;
    }
}

TEST_F(incompatible_software, the_exit_closes_the_class_window_once_without_waiting)
{
    window_program_run tray_window(window_program_run::own_name("K\\tray"), "ExitTestClass", "close");
    EXPECT_EQ(demon::post_close_to_class(u"NoWindowOfThisClass", 0), 0);
    EXPECT_EQ(demon::post_close_to_class(u"ExitTestClass", 0), 1);
    EXPECT_TRUE(tray_window.wait_end());
}

}  // namespace
