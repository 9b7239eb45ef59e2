// kez_process_test.cpp: the kez program itself, started as a process in a
// test machine root: its output streams and exit codes with and without a
// control device, and the command text it rebuilds from its words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "kez/tests/child_process.h"
#include "platform/machine/test_root.h"

namespace {

using kez_test::outcome;

outcome run_kez(const std::vector<std::string>& words) { return kez_test::run_program(KEZ_PROGRAM, words); }

TEST(kez_process, without_the_driver_host_it_fails_on_stderr)
{
    machine::test_root root;
    const outcome o = run_kez({"help"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Unable to open device 'KORVALUNE$D'.\n");
}

TEST(kez_process, replies_reach_stdout_and_errors_stderr)
{
    machine::test_root root;
    drvcall_test::fake_control_device dev;
    // The fake driver answers each command with the text it received.
    dev.on_text = [](std::u16string_view command) {
        if (command != u"frob")
            return drvcall_test::text_answer(u"<" + std::u16string(command) + u">\n");
        drvcall_test::answer a;
        a.status = nt::status::not_supported;
        return a;
    };
    struct row {
        std::vector<std::string> words;
        int exit_code;
        std::string out, err;
    };
    const row rows[] = {
        {{"gset", "latency"}, 0, "<gset latency>\n", ""},
        // The shell removed the user's quotes: the words go on as typed.
        {{"gset latency"}, 0, "<gset latency>\n", ""},
        {{"a;b"}, 0, "<a;b>\n", ""},
        {{"0 class web -prio 5"}, 0, "<0 class web -prio 5>\n", ""},
        {{"0", "class", "web", "-prio", "5"}, 0, "<0 class web -prio 5>\n", ""},
        {{"say", "\"hi\""}, 0, "<say \"hi\">\n", ""},
        {{"echo", "a b", ""}, 0, "<echo a b >\n", ""},
        {{"frob"}, 1, "",
         "string_ioctl_command(frob) returned error 50, ret=0, maxsz=1048576\n"
         "Device does not support commands.\n"},
        {{"-service"}, 1, "", "kez: this mode needs velkond, which is not available in this build yet.\n"},
    };
    for (const row& r : rows) {
        const outcome o = run_kez(r.words);
        EXPECT_EQ(o.exit_code, r.exit_code) << r.words[0];
        EXPECT_EQ(o.out, r.out) << r.words[0];
        EXPECT_EQ(o.err, r.err) << r.words[0];
    }
}

}  // namespace
