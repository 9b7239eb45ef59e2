// install_endings_test.cpp: how the install thread ends when something
// fails: the driver's result codes (locked, restart asked, failure answered
// No, Yes or after a cancel), a tray program that must be ended or cannot
// be, and one that cannot be started.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/registry/winreg_key.h"
#include "demon/system/tests/window_program_run.h"
#include "installer/threads/tests/install_fixture.h"
#include "platform/nt/clock.h"
#include "platform/win32/sync/event.h"

namespace {

// Checks what the install thread leaves behind when the driver or the tray program fails. Each
// test scripts the driver library's answers or puts up a tray window, runs the thread once or
// several times, and compares the exit code with the sheet's flags, the result text, the trace,
// the files and the reports sent. The constructor lays out the package, so that every run has
// files to install. Tests that look at reports need a report_server and are skipped when it cannot
// run. Tests with a tray program go through run_on_clock, because the thread's waits last up to a
// minute.
struct install_endings : install_fixture {
    install_endings() { package_files(); }

    // The message boxes shown: their texts, in order.
    std::vector<std::string> box_texts()
    {
        std::vector<std::string> out;
        const std::string log = boxes();
        // Only these keys are looked for, so a new message box has to be added here before a test
        // can notice it. The result follows this list's order and holds a key once, however often
        // its box was shown.
        for (const char* key : {"query_inst_reboot", "query_driver_err_abort"})
            if (log.find(key) != std::string::npos) out.push_back(key);
        return out;
    }
    void answer_boxes(const std::string& ids) { put("../message_box_script", ids); }
    // Runs the thread on a thread of its own while the clock moves, without
    // the page (its windows belong to this thread).
    uint32_t run_on_clock()
    {
        context.page = context.progress_bar = context.task_text = nullptr;
        nt::fake_clock clock;
        // 77 is neither 0 nor install_failed, so a run that never stored its code fails either
        // comparison.
        uint32_t code = 77;
        run_on_moving_clock(clock, [&] { code = run(); });
        return code;
    }
};

TEST_F(install_endings, a_locked_network_configuration_abandons_without_asking_or_removing_the_driver)
{
    report_server reports;
    if (!reports.running()) GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
    data.usage_stats = true;
    velkond().install_code = 4;
    // velkond_answer writes this tag to the setup's mailslot, and the thread puts it before its
    // own "install~4" in the progress string checked at the end.
    velkond().install_tag = "netcfg_inst_err-";
    ASSERT_TRUE(
        cl::winreg_write_string(win::hkey_local_machine, u"Software\\Tumo", u"last_netcfg_write_lock", u"OtherApp"));

    EXPECT_EQ(run(), setup::install_failed);
    // The rollback takes back the files and keys but must not call the driver's uninstallation, as
    // a locked configuration let nothing in.
    EXPECT_EQ(velkond().uninstalls, 0);
    EXPECT_EQ(box_texts(), std::vector<std::string>{});
    EXPECT_FALSE(sheet.success);
    // The last two words fill the placeholders of err_write_lock_process: the product, and the
    // lock's holder from the registry value written above.
    EXPECT_EQ(data.result_text, u"err_driver_inst err_write_lock_process Korvalune OtherApp");
    EXPECT_EQ(page.pressed(), std::vector<uint32_t>{gui::psbtn_next});
    EXPECT_NE(trace.find("Rollback complete.\n"), std::string::npos) << trace;
    EXPECT_FALSE(exists("Program Files/Korvalune"));
    EXPECT_FALSE(key_exists(u".tuhta", win::hkey_classes_root));
    EXPECT_EQ(value(product_key, u"homedir"), u"(none)");
    const std::vector<std::string> sent = reports.reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("&code=6&text=INSTALLING_DRIVER&"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("&progress=netcfg_inst_err-install~4&"), std::string::npos) << sent[0];
}

TEST_F(install_endings, a_driver_needing_a_restart_answered_no_keeps_the_files_and_saves_the_log)
{
    report_server reports;
    if (!reports.running()) GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
    data.usage_stats = true;
    velkond().install_code = 3;
    // Both rounds end alike except for the button: Next leads to the finish page, and Finish
    // closes the sheet when that page is skipped.
    for (bool skip_finish : {false, true}) {
        setup::settings().skip_inst_finish = skip_finish;
        EXPECT_EQ(run(), setup::install_failed);
        EXPECT_EQ(box_texts(), std::vector<std::string>{"query_inst_reboot"});
        EXPECT_FALSE(sheet.success);
        EXPECT_TRUE(sheet.reboot_needed);
        EXPECT_EQ(page.pressed(), std::vector<uint32_t>{skip_finish ? gui::psbtn_finish : gui::psbtn_next});
        EXPECT_EQ(get("Program Files/Korvalune/kez.exe"), "kez");
        EXPECT_EQ(value(product_key, u"homedir"), inst);
        EXPECT_TRUE(key_exists(u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalune"));
        // Saved, so that an uninstallation can remove what stays.
        const std::deque<setup::action_record> log = saved_log(std::u16string(product_key) + u"\\Installer");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().kind, 5u);
        EXPECT_EQ(trace.find("Rolling back"), std::string::npos);
        EXPECT_EQ(velkond().uninstalls, 0);
        // The log of boxes and the restart flag outlive a run. Left alone, they would let the
        // second round pass on what the first one did.
        std::filesystem::remove(root.path() / "message_boxes.log");
        sheet.reboot_needed = false;
    }
    // Usage statistics are on, yet no report is sent: waiting for a restart does not count as a
    // failed installation.
    EXPECT_EQ(reports.reports(), std::vector<std::string>{});
}

TEST_F(install_endings, a_failed_driver_goes_on_after_no_and_is_abandoned_after_yes_or_a_cancel)
{
    struct row {
        const char* what;
        std::string answers;
        bool cancel;
        uint32_t exit_code;
        int uninstalls;
        std::vector<std::string> boxes;
    };
    // The answers are the button ids fed to the box, 7 for No and 6 for Yes. Only Yes leads to an
    // uninstall call; the cancelled row shows no box and makes no such call.
    const row rows[] = {
        {"No: the installation completes", "7\n", false, 0, 0, {"query_driver_err_abort"}},
        {"Yes: abandoned, the driver removed", "6\n", false, setup::install_failed, 1, {"query_driver_err_abort"}},
        {"cancelled: abandoned without asking", "", true, setup::install_failed, 0, {}},
    };
    for (const row& r : rows) {
        // A fresh script sets the call counters back to 0, so the uninstallation counted for Yes
        // is not seen again in the cancelled row.
        velkond() = {};
        velkond().install_code = 1;
        answer_boxes(r.answers);
        // The event is set before the run begins, and the thread still reaches the driver, as the
        // expected driver error shows. The cancel takes effect in how that error is handled: no
        // question is asked.
        if (r.cancel) win::set_event(cancel);
        trace.clear();
        EXPECT_EQ(run(), r.exit_code) << r.what;
        EXPECT_FALSE(sheet.success) << r.what;
        EXPECT_EQ(data.result_text, u"err_driver_inst ") << r.what;
        EXPECT_EQ(velkond().uninstalls, r.uninstalls) << r.what;
        EXPECT_EQ(box_texts(), r.boxes) << r.what;
        EXPECT_NE(trace.find("Error installing driver. driver (un)installation failed "
                             "(C:\\Windows\\Korvalune_Setup_Log.txt)\n"),
                  std::string::npos)
            << r.what << ": the log says why";
        // The two closing lines are 23 and 29 characters long with their newlines, together 52, so
        // this compares the very end of the trace.
        if (r.exit_code == 0)
            EXPECT_EQ(trace.substr(trace.size() - 52), "Installation complete.\nThe driver is not installed.\n")
                << r.what;
        else
            EXPECT_EQ(trace.find("Installation complete.\n"), std::string::npos) << r.what;
        // The files stay only when the installation completed; the other two rows must have rolled
        // them back.
        EXPECT_EQ(exists("Program Files/Korvalune/kez.exe"), r.exit_code == 0) << r.what;
        EXPECT_NE(progress_string().find("install~1-"), std::string::npos) << r.what;
        EXPECT_EQ(page.pressed().size(), 1u) << r.what;
        std::filesystem::remove(root.path() / "message_boxes.log");
        // The event is a manual-reset one and would stay set for any row that follows.
        win::reset_event(cancel);
    }
}

TEST_F(install_endings, a_tray_program_ignoring_the_close_is_ended_and_the_installation_goes_on)
{
    // The class holds a blank: quoted, it is one word of the command line.
    window_program_run tray("Tray\\" + window_program_run::own_name("tray"), "\"KORVALUNE CLASS\"", "ignore");
    EXPECT_EQ(run_on_clock(), 0u) << trace;
    // Shows that the process is really gone, not merely that the trace says so.
    EXPECT_TRUE(tray.wait_end());
    EXPECT_NE(trace.find("Stopping daemon failed. Terminating daemon.\nDaemon terminated.\n"), std::string::npos);
    // rfind from position 0 can match only at the beginning, so this asks for daemon_abort- as the
    // first tag.
    EXPECT_EQ(progress_string().rfind("daemon_abort-", 0), 0u) << progress_string();
    EXPECT_TRUE(sheet.success);
}

// A window whose process cannot be opened: its record names a thread of
// this process that is not the process's first, which no process handle
// reaches. The record is the window system's file for another process's
// top-level window; no program answers the close sent to it.
struct unopenable_window {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    pid_t tid = 0;
    std::thread holder;
    std::filesystem::path record;

    // Starts a thread that does nothing but stay alive, so that the id in the record's name
    // belongs to a living thread.
    unopenable_window()
    {
        holder = std::thread([this] {
            std::unique_lock<std::mutex> g(lock);
            // Stored under the lock. The wait that follows releases it, and only then can the
            // constructor go on and read the id.
            tid = pid_t(::syscall(SYS_gettid));
            wake.notify_all();
            wake.wait(g, [this] { return done; });
        });
        std::unique_lock<std::mutex> g(lock);
        // The record's name needs the id, for example "4711-1" for thread 4711. The condition also
        // covers a holder that notified before this wait began.
        wake.wait(g, [this] { return tid != 0; });
        record = machine::root_path() / "objects" / "windows" / (std::to_string(tid) + "-1");
        std::filesystem::create_directories(record.parent_path());
        std::ofstream(record, std::ios::binary) << "KORVALUNE CLASS\ntray\n";
    }
    ~unopenable_window()
    {
        // The record goes first, so that no window is listed for a thread that has ended.
        std::filesystem::remove(record);
        {
            // Changed under the lock, so that the holder cannot miss it between testing done and
            // going to sleep. The join must follow, because destroying a joinable std::thread
            // terminates the program.
            std::lock_guard<std::mutex> g(lock);
            done = true;
        }
        wake.notify_all();
        holder.join();
    }
};

TEST_F(install_endings, a_tray_program_that_cannot_be_ended_stops_the_installation)
{
    report_server reports;
    if (!reports.running()) GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
    data.usage_stats = true;
    unopenable_window tray;
    // Both limits, 60 s for the close and 30 s for the forced end, run out on the moving clock
    // rather than in real time.
    EXPECT_EQ(run_on_clock(), setup::install_failed);
    EXPECT_NE(trace.find("Terminating daemon failed.\n**********     INSTALL FAILED     **********\n"),
              std::string::npos)
        << trace;
    EXPECT_EQ(data.result_text, u"err_uninst_daemon");
    EXPECT_FALSE(sheet.success);
    // Nothing was copied, since stop_daemon comes before any stage that writes program files.
    EXPECT_FALSE(exists("Program Files/Korvalune"));
    const std::vector<std::string> sent = reports.reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("&code=1&text=STOPPING_DAEMON&"), std::string::npos) << sent[0];
}

TEST_F(install_endings, a_tray_program_that_cannot_start_is_only_noted_when_its_errors_are_ignored)
{
    report_server reports;
    if (!reports.running()) GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
    data.usage_stats = true;
    data.start_daemon = true;
    // Makes the failed start a note: the thread returns 0 and keeps the files, while the sheet
    // does not show success and the result text says why. The report carries stat=OK together with
    // the tag daemon_start_err.
    setup::settings().ignore_daemon_error = true;
    EXPECT_EQ(run_on_clock(), 0u) << trace;   // the package holds no korvalune.exe
    EXPECT_FALSE(sheet.success);
    EXPECT_EQ(data.result_text.rfind(u"err_daemon_start Korvalune err_create_process", 0), 0u);
    EXPECT_NE(trace.find("Error starting daemon. "), std::string::npos);
    EXPECT_EQ(velkond().uninstalls, 0);
    EXPECT_EQ(get("Program Files/Korvalune/kez.exe"), "kez");
    const std::vector<std::string> sent = reports.reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("&stat=OK&code=0&"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("&progress=daemon_start_err&"), std::string::npos) << sent[0];
}

}  // namespace
