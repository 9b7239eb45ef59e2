// install_thread_test.cpp: the install thread on a fresh machine root: a
// fresh installation with what it leaves (files, settings, registry values,
// the saved log) and its bar, the add-on-only mode, the files of the running
// Windows version, the old version removed by its version, the settings an
// update drops, a cancel during the update, links and the group, mordat and
// its password, a copy that fails and is rolled back, a thread the page gave
// up, and the read-only marks.
#include <gtest/gtest.h>

#include "common/file/files.h"
#include "common/text/utf8.h"
#include "installer/tasks/publisher_certificate.h"
#include "installer/tasks/trusted_publisher.h"
#include "installer/threads/tests/install_fixture.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/thread.h"
#include "platform/win32/sync/wait.h"

namespace {

using install_thread = install_fixture;

// Checked as present after a full installation and as absent after an add-on-only one.
const std::u16string uninstall_entry = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalune";
const std::u16string run_key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Records of a kind in a log.
size_t count_kind(const std::deque<setup::action_record>& records, uint32_t kind)
{
    size_t n = 0;
    // The comparison gives true or false, which adds 1 or 0.
    for (const setup::action_record& r : records) n += r.kind == kind;
    return n;
}

TEST_F(install_thread, a_fresh_install_copies_writes_records_and_completes)
{
    // stats.dat is a bare name here; the saved log checked at the end must hold it with its full
    // path in the program data folder.
    package_ini("[delete_on_uninstall]\r\nstats.dat\r\n");
    package_files();
    // This one file has two results below: its latency setting turns up in global.ini, and its
    // text is kept in the program folder as Korvalune_old.ini, not under its own name.
    put("pkg/Korvalune.ini", "[param]\r\nlatency=7\r\n");
    // kez.exe must end up read-only. missing.exe is listed without being put into the package, and
    // the installation must still succeed.
    put("pkg/fileauth.txt", "[files]\r\nkez.exe=1\r\nmissing.exe=1\r\n");
    // The files of the running Windows version (10.0) go over the package's,
    // the signed ones last.
    put("pkg/win-10.0/a.txt", "win-10.0");
    put("pkg/win10/a.txt", "win10");
    // a.txt is in all three folders, so its final text "ms-signed" shows which folder was copied
    // last. b.txt is only in win10 and shows that this folder is used as well.
    put("pkg/ms-signed/a.txt", "ms-signed");
    put("pkg/win10/b.txt", "win10 b");
    // The folder of another Windows version, whose c.txt must not be installed.
    put("pkg/win-6.3/c.txt", "win-6.3");
    // While the driver installs, the certificate that setup put in is the
    // undo of the saved log: a setup ended now leaves it to the uninstall.
    const std::u16string certificate = setup::tp_certificate_key(setup::publisher_thumbprint);
    std::deque<setup::action_record> saved_meanwhile;
    // The function holds references to locals of this test and runs in the middle of run(), where
    // it reads the log saved up to that moment.
    velkond().during_install = [&] { saved_meanwhile = saved_log(std::u16string(product_key) + u"\\Installer"); };

    EXPECT_EQ(run(), 0u);
    // Cleared before the first ASSERT can end the test, because velkond() outlives the locals that
    // the function refers to.
    velkond().during_install = nullptr;
    // Also fails if the install export never ran, since then nothing was stored.
    ASSERT_FALSE(saved_meanwhile.empty());
    EXPECT_EQ(saved_meanwhile.back().kind, 5u);
    EXPECT_EQ(saved_meanwhile.back().args, std::deque<std::u16string>{certificate});
    // The certificate's key was the newest undo record during the driver installation, and it must
    // be gone once the run is over.
    EXPECT_FALSE(key_exists(certificate));
    // The hang-up page was shown and no restore point is wanted: 11 and 7 are
    // left out, and a fresh installation never shows 20.
    EXPECT_EQ(page.bars, (std::vector<int32_t>{2, 13, 15, 25, 35, 40, 45, 50, 80, 90, 100}));
    EXPECT_EQ(page.pressed(), std::vector<uint32_t>{gui::psbtn_next});
    EXPECT_TRUE(sheet.success);
    EXPECT_FALSE(sheet.reboot_needed);
    EXPECT_EQ(data.result_text, u"");
    // rfind with position 0 can only match at the very start, so this asks whether the trace
    // begins with the line.
    EXPECT_EQ(trace.rfind("Starting installation.\n", 0), 0u) << trace;
    EXPECT_EQ(trace.substr(trace.size() - 23), "Installation complete.\n") << trace;
    EXPECT_EQ(velkond().installs, 1);
    EXPECT_EQ(progress_string(), "");

    EXPECT_EQ(get("Program Files/Korvalune/kez.exe"), "kez");
    EXPECT_EQ(get("Program Files/Korvalune/a.txt"), "ms-signed");
    EXPECT_EQ(get("Program Files/Korvalune/b.txt"), "win10 b");
    EXPECT_FALSE(exists("Program Files/Korvalune/c.txt"));
    EXPECT_EQ(get("ProgramData/Tumo/Korvalune/pub/images/logo.png"), "picture");
    EXPECT_FALSE(exists("Program Files/Korvalune/ProgramData"));
    EXPECT_FALSE(exists("Program Files/Korvalune/Korvalune.ini"));
    EXPECT_EQ(get("Program Files/Korvalune/Korvalune_old.ini"), "[param]\r\nlatency=7\r\n");
    const std::string global = get("ProgramData/Tumo/Korvalune/global.ini");
    // latency=7 comes from the package's Korvalune.ini; the other two lines are not in that file
    // and are added by the installation.
    for (const char* line : {"latency=7", "send_usage_stats=0", "fulllangid=1033"})
        EXPECT_NE(global.find(line), std::string::npos) << line << " in " << global;
    EXPECT_EQ(global.find("send_usage_metadata"), std::string::npos) << global;
    // The mask leaves only the read-only bit, so other attributes of the file don't matter.
    EXPECT_EQ(win::get_file_attributes_w(u"C:\\Program Files\\Korvalune\\kez.exe") & win::file_attribute_readonly,
              win::file_attribute_readonly);

    EXPECT_EQ(value(product_key, u"homedir"), inst);
    EXPECT_EQ(value(brand_key, u"install_dir"), inst);
    EXPECT_EQ(value(brand_key, u"program_data_dir"), u"C:\\ProgramData\\Tumo\\Korvalune\\");
    EXPECT_EQ(value(brand_key, u"version"), u"13.10");
    EXPECT_EQ(value(brand_key, u"build"), u"3004");
    EXPECT_EQ(value(brand_key, u"oem_name"), u"");
    // Quoted: unquoted, a logon start would try "C:\Program" first.
    EXPECT_EQ(value(run_key, u"Korvalune"), u"\"C:\\Program Files\\Korvalune\\korvalune.exe\"");
    EXPECT_TRUE(key_exists(uninstall_entry));
    EXPECT_TRUE(key_exists(u".tuhta", win::hkey_classes_root));

    const std::deque<setup::action_record> log = saved_log(std::u16string(product_key) + u"\\Installer");
    // Guards back() below, which is undefined on an empty log.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().kind, 5u);
    // The newest record names the key that the log itself is saved under.
    EXPECT_EQ(log.back().args, std::deque<std::u16string>{std::u16string(product_key) + u"\\Installer"});
    EXPECT_EQ(count_kind(log, 7), 3u) << "the console, uninstall and web links";
    for (const setup::action_record& r : log) EXPECT_NE(r.args.front(), certificate) << "taken out with its certificate";
    bool delete_on_uninstall = false;
    // The records are searched for the full path, as the position of this one among the others is
    // not fixed by the test.
    for (const setup::action_record& r : log)
        delete_on_uninstall |= !r.args.empty() && r.args[0] == u"C:\\ProgramData\\Tumo\\Korvalune\\stats.dat";
    EXPECT_TRUE(delete_on_uninstall);
}

TEST_F(install_thread, add_on_only_copies_nothing_writes_no_value_and_leaves_the_driver_alone)
{
    package_ini("[delete_on_uninstall]\r\nstats.dat\r\n");
    package_files();
    data.addon_mode = setup::addons_only;
    setup::settings().install_webview = true;   // present: nothing to download
    // The WebView2 runtime is recognised by this version value "pv". With it in place the run has
    // to trace that it skips the installation, although the settings ask for it.
    ASSERT_TRUE(cl::winreg_write_string(
        win::hkey_local_machine,
        u"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", u"pv",
        u"120.0.1"));

    EXPECT_EQ(run(), 0u);
    // These are the positions of the fresh installation without 50, the step that installs the
    // driver.
    EXPECT_EQ(page.bars, (std::vector<int32_t>{2, 13, 15, 25, 35, 40, 45, 80, 90, 100}));
    EXPECT_TRUE(sheet.success);
    EXPECT_EQ(velkond().installs, 0);
    EXPECT_FALSE(exists("Program Files/Korvalune/kez.exe"));
    // "(none)" means that the value was not written at all, not that it is empty.
    EXPECT_EQ(value(product_key, u"homedir"), u"(none)");
    EXPECT_EQ(value(brand_key, u"version"), u"(none)");
    EXPECT_EQ(value(brand_key, u"install_dir"), u"(none)");
    EXPECT_EQ(value(run_key, u"Korvalune"), u"(none)");
    EXPECT_FALSE(key_exists(uninstall_entry));
    // global.ini is still written for the add-on, with the language but without the choice about
    // usage statistics.
    const std::string global = get("ProgramData/Tumo/Korvalune/global.ini");
    EXPECT_NE(global.find("fulllangid=1033"), std::string::npos) << global;
    EXPECT_EQ(global.find("send_usage_stats"), std::string::npos) << global;
    const std::deque<setup::action_record> log = saved_log(std::u16string(product_key) + u"\\Installer");
    EXPECT_EQ(count_kind(log, 6), 2u) << "the maker's folder and the group";
    EXPECT_EQ(count_kind(log, 7), 0u) << "no links in the group";
    EXPECT_NE(trace.find("Skipping WebView2 installation.\n"), std::string::npos);
}

TEST_F(install_thread, an_update_from_before_8_03_build_2017_drops_the_slots_and_l7_detect)
{
    struct row {
        uint32_t version, build;
        bool dropped;
    };
    // A version is major times 100 plus minor, so 803 is 8.03. 802 with build 9999 shows that the
    // version decides before the build; 803 with builds 2017 and 2016 stands on both sides of the
    // limit, where 2017 is the first build that keeps the settings.
    const row rows[] = {{802, 9999, true}, {803, 2017, false}, {803, 2016, true}};
    package_files();
    put("Old/kez.exe", "old kez");
    for (const row& r : rows) {
        // Both files are written anew for every row, because a run that drops the settings leaves
        // nothing for the next row to test. [other] and latency are there so that dropping too
        // much would show.
        put("ProgramData/Tumo/Korvalune/user.ini", "[slots]\r\n1=a\r\n[other]\r\nx=1\r\n");
        put("ProgramData/Tumo/Korvalune/global.ini", "[param]\r\nl7_detect=1\r\nlatency=3\r\n");
        existing(u"C:\\Old\\", r.version, r.build);
        // The trace and the breadcrumb "ps" are cleared so that the checks see this run only.
        trace.clear();
        cl::report_params().erase("ps");
        EXPECT_EQ(run(), 0u) << r.version << "." << r.build << ": " << trace;
        const std::string user = get("ProgramData/Tumo/Korvalune/user.ini"),
                          global = get("ProgramData/Tumo/Korvalune/global.ini");
        // Both sides are true or false, so one line covers the rows that drop the section and the
        // row that keeps it.
        EXPECT_EQ(user.find("[slots]") == std::string::npos, r.dropped) << user;
        EXPECT_EQ(global.find("l7_detect") == std::string::npos, r.dropped) << global;
        EXPECT_NE(global.find("latency=3"), std::string::npos) << global;
        EXPECT_EQ(trace.find("Deleted section [slots] from C:\\ProgramData\\Tumo\\Korvalune\\user.ini.\n") !=
                      std::string::npos,
                  r.dropped);
        // For 803 and 2016 the text is "old~v8.03.2016-update_install-". The fixed ".0" fits
        // because the minor versions in the table have one digit: 803 % 100 is 3.
        EXPECT_EQ(progress_string().rfind("old~v" + std::to_string(r.version / 100) + ".0" +
                                              std::to_string(r.version % 100) + "." + std::to_string(r.build) +
                                              "-update_install-",
                                          0),
                  0u)
            << progress_string();
        // No settings file in the package: none to keep a copy of.
        EXPECT_FALSE(exists("Program Files/Korvalune/Korvalune_old.ini"));
        EXPECT_EQ(page.bars[3], 20) << "an update shows 20";
        // The bar's positions add up over the runs; without this, index 3 would still show the
        // first row's value in the next one.
        page.bars.clear();
    }
}

TEST_F(install_thread, the_old_version_goes_by_its_version_and_add_on_only_keeps_it)
{
    package_ini("[save_on_update]\r\nuser.ini\r\n");
    package_files();
    // Written once before the loop, so each row starts from the file that the row before has
    // restored. All versions in the table are later than 8.03, so [slots] isn't dropped because of
    // its age either.
    put("ProgramData/Tumo/Korvalune/user.ini", "[slots]\r\n1=kept\r\n");
    struct row {
        const char* what;
        uint32_t version, build;
        int32_t addon_mode;
        std::string progress;
        bool removed_with_new_library;
    };
    // The package is 13.10 build 3004. For 1300 the new library is tried first and its answer
    // stands before old_uninst; for 1320 old_uninst follows at once. Both still end with the new
    // library, as no old setup is there. The add-on-only row has no removal in its progress at
    // all.
    const row rows[] = {
        // The new library first; its failure (no velkond here) hands over to
        // the old setup. There is none in C:\Old, so the new library is
        // asked (again), and its answer 1 lets the update go on.
        {"older", 1300, 7, setup::addons_none, "old~v13.00.7-update_install-ret~1-old_uninst-ret~1-", true},
        {"newer: a downgrade", 1320, 1, setup::addons_none, "old~v13.20.1-update_install-old_uninst-ret~1-", true},
        {"add-on only", 1310, 3004, setup::addons_only, "old~v13.10.3004-update_install-", false},
    };
    for (const row& r : rows) {
        existing(u"C:\\Old\\", r.version, r.build);
        data.addon_mode = r.addon_mode;
        trace.clear();
        // The progress is compared as a whole below, so nothing of an earlier row may be left in
        // it.
        cl::report_params().erase("ps");
        EXPECT_EQ(run(), 0u) << r.what << ": " << trace;
        EXPECT_EQ(progress_string(), r.progress) << r.what;
        // The line must be in the trace exactly when the row expects the removal.
        EXPECT_EQ(trace.find("Uninstalling existing driver with new daemon.\n") != std::string::npos,
                  r.removed_with_new_library)
            << r.what;
        // Saved before and restored after the installation.
        EXPECT_NE(trace.find("Backing up files to be saved on update.\n"), std::string::npos) << r.what;
        EXPECT_EQ(get("ProgramData/Tumo/Korvalune/user.ini"), "[slots]\r\n1=kept\r\n") << r.what;
    }
}

TEST_F(install_thread, a_cancel_during_the_update_stops_it_unless_errors_are_ignored)
{
    package_files();
    existing(u"C:\\Old\\", 1300, 7);
    // The run that ignores errors comes first and has to use up the cancel; the second gets a
    // newly set event and has to fail.
    for (bool ignore : {true, false}) {
        setup::settings().ignore_daemon_error = ignore;
        // Set before the thread starts, so the cancel is already waiting when the update step
        // looks for it.
        win::set_event(cancel);
        trace.clear();
        page.bars.clear();
        const uint32_t code = run();
        EXPECT_EQ(code, ignore ? 0u : setup::install_failed) << ignore;
        EXPECT_EQ(page.pressed(), std::vector<uint32_t>{gui::psbtn_next}) << ignore;
        // A wait of 0 returns at once and tells whether the event is still set.
        EXPECT_EQ(win::wait_for_single_object(cancel, 0) == win::wait_object_0, !ignore)
            << "the event is reset only when errors are ignored";
        if (!ignore) {
            // Both lines are searched as one text, so the banner must follow the error directly.
            EXPECT_NE(trace.find("Update uninstall failed.\n**********     INSTALL FAILED     **********\n"),
                      std::string::npos)
                << trace;
            EXPECT_EQ(data.result_text, u"err_uninst_old");
            // 20 is the position shown for an update; a higher last one would mean that the run
            // went on to install.
            EXPECT_EQ(page.bars.back(), 20) << "nothing installed";
        }
        // Gives the next round a known state, whichever way this one left the event.
        win::reset_event(cancel);
    }
}

TEST_F(install_thread, links_group_and_the_closing_button_follow_the_settings)
{
    package_files();
    setup::install_settings& s = setup::settings();
    s.create_desktop_link = s.create_desktop_settings_link = true;
    // Two placeholders, to show how many of them are replaced: the group becomes "Korvalune and
    // %?", and Windows allows no "?" in a folder's name.
    s.pg_name = u"%? and %?";
    s.skip_inst_tcp = true;
    struct row {
        bool skip_finish;
        uint32_t button;
    };
    // The installation is the same in both rounds; only the button pressed at the end changes,
    // from next to finish when the finish page is skipped.
    for (const row& r : {row{false, gui::psbtn_next}, row{true, gui::psbtn_finish}}) {
        s.skip_inst_finish = r.skip_finish;
        // A saved log of an earlier run would take the new records after its own.
        cl::winreg_delete_key_tree(product_key, win::hkey_local_machine);
        EXPECT_EQ(run(), 0u);
        EXPECT_EQ(page.pressed(), std::vector<uint32_t>{r.button}) << r.skip_finish;
        const std::deque<setup::action_record> log = saved_log(std::u16string(product_key) + u"\\Installer");
        std::vector<std::u16string> desktop, groups;
        for (const setup::action_record& rec : log) {
            // Kinds 3 and 6 carry the desktop link and the group folder as their first argument.
            // at() throws if a record has none, instead of reading past the end.
            if (rec.kind == 3) desktop.push_back(rec.args.at(0));
            if (rec.kind == 6) groups.push_back(rec.args.at(0));
        }
        // Both links have one name: the second, the settings link, replaces the first.
        ASSERT_EQ(desktop.size(), 2u);
        EXPECT_EQ(desktop[0], desktop[1]);
        // Only the first "%?" is the product's name; the second makes a name
        // that no folder can have, and the group is only traced.
        EXPECT_EQ(groups, std::vector<std::u16string>{u"Tumo"});
        EXPECT_NE(trace.find("Creating program group Tumo\\Korvalune and %? failed.\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find("Installation complete.\n"), std::string::npos);
        trace.clear();
    }
}

TEST_F(install_thread, mordat_goes_and_its_password_is_taken_over_while_metadata_dumps_are_dropped)
{
    package_files();
    // This value is what tells setup that mordat is installed, and in which folder.
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, u"Software\\Tumo\\mordat", u"install_dir",
                                        u"C:\\mordat\\"));
    put("ProgramData/Tumo/mordat/global.ini", "[all]\r\nserver_password=from mordat\r\n");
    // The two names differ in case, so dropping them must ignore case; keep=1 shows that the rest
    // of the section stays.
    put("ProgramData/Tumo/Korvalune/global.ini",
        "[all]\r\nserver_password=old\r\nmeta_dump_1=x\r\nMETA_DUMP_2=y\r\nkeep=1\r\n");
    struct row {
        bool take;
        const char* password;
    };
    // The order matters: global.ini is written once, before the loop. The first run must leave the
    // password "old", and the second replaces it; the other way round, "old" would be gone before
    // it could be checked.
    for (const row& r : {row{false, "server_password=old"}, row{true, "server_password=from mordat"}}) {
        data.remove_mordat = true;
        data.take_mordat_password = r.take;
        EXPECT_EQ(run(), 0u) << trace;
        const std::string global = get("ProgramData/Tumo/Korvalune/global.ini");
        EXPECT_NE(global.find(r.password), std::string::npos) << global;
        EXPECT_EQ(global.find("meta_dump_1"), std::string::npos) << global;
        EXPECT_EQ(global.find("META_DUMP_2"), std::string::npos) << global;
        EXPECT_NE(global.find("keep=1"), std::string::npos) << global;
    }
    EXPECT_EQ(data.mordat_password, u"from mordat");
}

TEST_F(install_thread, a_source_file_that_cannot_be_read_rolls_the_installation_back)
{
    report_server reports;
    // Without a server no report could arrive, and the checks at the end would fail for a reason
    // that has nothing to do with the installation.
    if (!reports.running()) GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
    // The report that is checked at the end belongs to a user who agreed to usage statistics.
    data.usage_stats = true;
    package_files();
    // A file that another handle holds open without sharing it.
    put("pkg/zz_unreadable.dll", "locked");
    // A share mode of 0 makes every other attempt to open the file fail until this handle is
    // closed, so each retry of the copy meets the same error.
    const win::handle locked = win::create_file_w(u"C:\\pkg\\zz_unreadable.dll", win::generic_read, 0, nullptr,
                                                  win::open_existing, 0, nullptr);
    ASSERT_NE(locked, win::invalid_handle_value);
    // Made only after the handle has been checked, so it never closes an invalid one, and it
    // closes the file also when a later ASSERT ends the test.
    struct close_later {
        win::handle h;
        ~close_later() { win::close_handle(h); }
    } close{locked};

    // The copy is retried for 10 s on the clock.
    EXPECT_EQ(run_while_clock_moves(), setup::install_failed);
    EXPECT_FALSE(sheet.success);
    EXPECT_EQ(page.pressed(), std::vector<uint32_t>{gui::psbtn_next});
    const size_t error = trace.find("copying file from C:\\pkg\\zz_unreadable.dll");
    ASSERT_NE(error, std::string::npos) << trace;
    // Each search starts where the one before found its text, which fixes the order: error,
    // banner, start and end of the rollback. If a step is missing, its position is npos, and a
    // search from there finds nothing, so the later checks fail too.
    const size_t banner = trace.find("**********     INSTALL FAILED     **********\n", error);
    const size_t rolling = trace.find("Rolling back installation.\n", banner);
    EXPECT_NE(banner, std::string::npos);
    EXPECT_NE(rolling, std::string::npos);
    EXPECT_NE(trace.find("Rollback complete.\n", rolling), std::string::npos) << trace;
    // The text shown to the user has to name the file that could not be copied.
    EXPECT_NE(data.result_text.find(u"zz_unreadable.dll"), std::u16string::npos);
    // Nothing of the installation is left: not the folder, not the copies.
    EXPECT_FALSE(exists("Program Files/Korvalune"));
    EXPECT_FALSE(exists("ProgramData/Tumo/Korvalune/pub/images/logo.png"));
    EXPECT_EQ(velkond().installs, 0);

    const std::vector<std::string> sent = reports.reports();
    // Exactly one report for the failed run; the ASSERT also guards sent[0].
    ASSERT_EQ(sent.size(), 1u);
    // The "&" on both sides makes the fields match whole: code=5 can't be found in code=50.
    EXPECT_NE(sent[0].find("&stat=FAIL&code=5&text=COPYING_FILES&"), std::string::npos) << sent[0];
    EXPECT_NE(sent[0].find("&errordesc="), std::string::npos) << sent[0];
}

TEST_F(install_thread, a_thread_the_page_gave_up_stops_before_it_changes_anything)
{
    package_files();
    // The fixture runs the install thread on the test's own thread, so this thread's id is the one
    // that the run compares with its own and finds given up.
    context.given_up_thread.store(win::get_current_thread_id());
    EXPECT_EQ(run(), setup::install_failed);
    EXPECT_EQ(page.bars, std::vector<int32_t>{}) << "its reports are dropped";
    // No button either: a thread that was given up must not move a sheet that has gone on without
    // it.
    EXPECT_EQ(page.pressed(), std::vector<uint32_t>{});
    EXPECT_FALSE(exists("Program Files/Korvalune"));
    EXPECT_EQ(velkond().installs, 0);
}

TEST_F(install_thread, read_only_marks_go_on_the_listed_files_that_exist)
{
    put("app/kez.exe", "k");
    put("app/sub/x.dll", "x");
    // The list mixes its cases: a file with a value, one listed twice with and without a value,
    // and gone.exe, which does not exist. Its names are relative to the folder of the list, so
    // sub\x.dll is C:\app\sub\x.dll.
    put("app/list.txt", "[files]\r\nkez.exe=1\r\nsub\\x.dll\r\nsub\\x.dll=2\r\ngone.exe=1\r\n[other]\r\n");
    // True although gone.exe is missing: a listed file that does not exist is passed over and is
    // no error.
    EXPECT_TRUE(setup::mark_files_read_only(u"C:\\app\\list.txt", u"files"));
    for (const char16_t* path : {u"C:\\app\\kez.exe", u"C:\\app\\sub\\x.dll"})
        EXPECT_TRUE(win::get_file_attributes_w(path) & win::file_attribute_readonly) << cl::to_utf8(path);
    // The list itself isn't among its entries and must stay writable.
    EXPECT_FALSE(win::get_file_attributes_w(u"C:\\app\\list.txt") & win::file_attribute_readonly);
    // A missing list, an empty or missing section: nothing to mark.
    EXPECT_TRUE(setup::mark_files_read_only(u"C:\\app\\none.txt", u"files"));
    EXPECT_TRUE(setup::mark_files_read_only(u"C:\\app\\list.txt", u"other"));
    EXPECT_TRUE(setup::mark_files_read_only(u"C:\\app\\list.txt", u"absent"));
}

}  // namespace
