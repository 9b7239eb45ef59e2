// breadcrumbs_test.cpp: setup's breadcrumbs as the crash report's query
// shows them, and its settings of the crash handler.
#include "installer/main/breadcrumbs.h"

#include <gtest/gtest.h>

#include "common/crash/crash_handler.h"
#include "common/crash/report_params.h"

namespace {

// Checks that setup's marks reach the process-wide crash report parameters, and that its texts and
// module names reach the crash handler. The fixture clears the report parameters before and after
// each test, as they outlive the test.
struct breadcrumbs : ::testing::Test {
    breadcrumbs() { cl::report_params().clear(); }
    ~breadcrumbs() override { cl::report_params().clear(); }
};

TEST_F(breadcrumbs, each_key_keeps_its_latest_value)
{
    setup::crash_mark_func("check_os");
    setup::crash_mark_stage("eval_cmd_line-check_os");
    setup::crash_mark_stage("wizard_loop-start_wizard");
    setup::crash_mark_dlg("dp_progress-INIT");
    setup::crash_mark_progress("caf\xe9 a&b");   // ANSI, escaped for the query
    // The second stage mark replaced the first, the keys come out in alphabetical order, and the
    // byte 0xE9 became U+00E9, escaped as its two UTF-8 bytes.
    EXPECT_EQ(cl::report_params_query(),
              u"dlg=dp_progress-INIT&func=check_os&mk=wizard_loop-start_wizard&ps=caf%c3%a9%20a%26b");
}

TEST_F(breadcrumbs, crash_handler_settings)
{
    cl::crash_texts& t = cl::crash_dialog_texts();
    const std::u16string terminates_before = t.terminates;
    // The fifth text is handed its own current value, so that one must stay while the other seven
    // change.
    setup::crash_set_texts(u"1", u"2", u"3", u"4", t.terminates, u"6", u"7", u"8");
    EXPECT_EQ(t.unhandled, u"1");
    EXPECT_EQ(t.injected_module, u"2");
    EXPECT_EQ(t.virus_hint, u"3");
    EXPECT_EQ(t.other_programs, u"4");
    EXPECT_EQ(t.terminates, terminates_before);
    EXPECT_EQ(t.send_question, u"6");
    EXPECT_EQ(t.new_release, u"7");
    EXPECT_EQ(t.new_beta, u"8");
    // The fixture does not reset the dialog texts, so the test does.
    t = cl::crash_texts();

    const size_t before = cl::crash().own_modules.size();
    setup::crash_add_name(u"velkond.dll");
    setup::crash_add_name(u"VELKOND.DLL");
    setup::crash_add_name(u"");
    // The same name in capitals and the empty name add nothing.
    EXPECT_EQ(cl::crash().own_modules.size(), before + 1);
    EXPECT_TRUE(cl::crash().own_modules.contains(u"velkond.dll"));
}

}  // namespace
