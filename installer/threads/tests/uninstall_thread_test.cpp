// uninstall_thread_test.cpp: the uninstall thread run silently (no page) on
// an installation that the test makes as the install thread leaves one: the
// saved action log, the program files, the registry values, the uninstall
// entry, the file type, a test velkond and the user files. The installation
// is removed and the files to confirm are collected; the driver's answers
// decide success and restart; files that stay and Tumo's shaping switched
// on again make the result text; and the thread behind the uninstall
// wizard's progress page, by script; the outcome reported with usage
// statistics, and a tray program that must be ended in the report's trail.
#include "installer/threads/uninstall_thread.h"

#include <chrono>
#include <fstream>
#include <cstring>
#include <thread>

#include "common/dll/dll_cache.h"
#include "common/file/folders.h"
#include "common/http_client/tests/loopback_server.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/path.h"
#include "common/text/utf8.h"
#include "demon/system/tests/window_program_run.h"
#include "installer/actionlog/program_group.h"
#include "installer/actionlog/recorded_ops.h"
#include "installer/tasks/machine_hash.h"
#include "installer/tasks/status_report.h"
#include "installer/main/install_settings.h"
#include "installer/threads/tests/threads_fixture.h"
#include "installer/wizard/confirm_delete_page.h"
#include "installer/wizard/progress_page.h"
#include "installer/wizard/uninstall_wizard.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/win32/file/file.h"
#include "platform/win32/process/process.h"
#include "platform/machine/root.h"
#include "platform/win32/sync/wait.h"

namespace {

namespace fs = std::filesystem;

// Each key is given its own name as its text, so the expected results can be spelled with the keys
// and do not depend on a language file.
const char* const text_keys[] = {"product", "err_uninst_daemon", "err_uninst_driver", "ui_finish_not_removed",
                                 "finish_tumots_enabled", "conf_del_info"};

// True if the key under HKEY_LOCAL_MACHINE can be opened for reading; a failure to open reads as
// absent.
bool hklm_has(const char16_t* key_path)
{
    cl::winreg_key key;
    return cl::winreg_open(key, key_path, win::hkey_local_machine, win::key_read);
}

// Calls the thread's procedure directly on the test's own thread, so its result and trace are
// complete when run() returns. The outcome arrives in two places: success and restart on the
// sheet, texts and file lists in data.
struct uninstall_thread : threads_fixture {
    setup::wizard_sheet sheet{u"", nullptr, nullptr};
    setup::wizard_data data;
    setup::progress_context context;   // no page: a silent run

    uninstall_thread()
    {
        setup::install_settings& s = setup::settings();
        // The folder setup itself runs from. The install.ini below is put there, and it is also
        // where velkond is found when no installation folder is recorded.
        s.program_dir = u"C:\\pkg\\";
        s.cancel_event_name = u"uninstall_thread_test_cancel_event";
        s.skip_uninst_all_pages = true;
        // The section names the files the user is asked about. The comment line and the blanks
        // after user.cfg test the parsing: the list must end up with the bare name and no entry
        // for the comment.
        put("pkg/install.ini", "[Installer]\n[ask_on_delete]\n; the user's own settings\nuser.cfg   \n");
        for (const char* key : text_keys)
            cl::ml.strings[std::u16string(key, key + std::strlen(key))].text = std::u16string(key, key + std::strlen(key));
        data.wizard = &sheet;
        data.type = 1;
        context.data = &data;
    }
    ~uninstall_thread() override
    {
        // The text table is shared by the whole process, so the keys are taken out again before
        // another test can see them.
        for (const char* key : text_keys) cl::ml.strings.erase(std::u16string(key, key + std::strlen(key)));
    }
    uint32_t run()
    {
        // Emptied first, so that a test can check how the trace begins and ends, and a test with
        // several runs does not find lines of an earlier one.
        trace.clear();
        return setup::uninstall_progress_proc(&context);
    }
};

TEST_F(uninstall_thread, an_installation_is_removed_and_the_user_files_are_listed)
{
    place_velkond(install_dir);
    setup::action_log log;
    install(log);
    put("ProgramData/Tumo/Korvalune/user.cfg", "mine");
    // The pub folder is removed without asking, although user.cfg beside it is kept and listed for
    // confirmation.
    put("ProgramData/Tumo/Korvalune/pub/images/back.png", "png");
    // An empty product folder in the first user profile; it must be listed for confirmation as a
    // folder, not removed.
    const std::u16string local = cl::user_profile_dirs().front();
    fs::create_directories(host(host_name(local) + "/Tumo/Korvalune"));
    // A leftover text from before; the run has to clear it, since a clean removal ends with an
    // empty result text.
    data.result_text = u"left over";

    EXPECT_EQ(run(), 0u);
    EXPECT_TRUE(sheet.success);
    EXPECT_FALSE(sheet.reboot_needed);
    EXPECT_EQ(data.result_text, u"");
    EXPECT_EQ(trace.find("Starting uninstall process.\n"), 0u) << trace;
    // 28 is the length of the expected last line: 27 characters and the line break.
    EXPECT_EQ(trace.substr(trace.size() - 28), "Uninstall process complete.\n");
    // Checks that each step was logged, not the order of the steps.
    for (const char* line : {"Stopping daemon.\n", "Daemon stopped.\n", "Removing registry values.\n",
                             "Getting confirm delete files.\n", "Rolling back installation.\n",
                             "Checking confirm on delete files and unremoved directories.\n",
                             "Getting unremoved files.\n", "Removing registry keys.\n", "Cleaning up catroot.\n",
                             "Cleaning up inf directory.\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    // Comparing the whole vector also proves that velkond was called just once.
    EXPECT_EQ(velkond.exports, std::vector<std::string>{"uninstall_driver_ex"});

    EXPECT_FALSE(exists("Program Files/Korvalune/kez.exe"));
    EXPECT_TRUE(exists("Program Files/Korvalune/korvalune.ini")) << "left for the user";
    EXPECT_FALSE(exists("ProgramData/Tumo/Korvalune/pub"));
    EXPECT_TRUE(exists("ProgramData/Tumo/Korvalune/user.cfg"));
    EXPECT_FALSE(hklm_has(entry_key));
    EXPECT_FALSE(hklm_has(u"Software\\Tumo\\Korvalune\\13.10")) << "the version keys went";
    std::u16string value;
    cl::winreg_key run_values;
    ASSERT_TRUE(cl::winreg_open(run_values, run_key, win::hkey_local_machine, win::key_read));
    EXPECT_FALSE(cl::winreg_query_string(run_values, u"Korvalune", value));
    cl::winreg_key tuhta;
    EXPECT_FALSE(cl::winreg_open(tuhta, u".tuhta", win::hkey_classes_root, win::key_read));

    const std::vector<std::u16string> first = {u"C:\\Program Files\\Korvalune\\korvalune.ini",
                                               u"C:\\ProgramData\\Tumo\\Korvalune\\user.cfg",
                                               cl::with_backslash(local) + u"Tumo\\Korvalune"};
    // The comparison fixes the order too: the program folder's file, then the common data file,
    // then the profile's folder.
    EXPECT_EQ(data.confirm_first, first);
    // The second list holds folders that could not be removed yet; the wizard test below shows
    // this one tried again after the user's file is deleted.
    EXPECT_EQ(data.confirm_second, std::vector<std::u16string>{install_dir}) << "it still holds the user's file";
    EXPECT_EQ(data.confirm_delete_info, u"conf_del_info");
}

TEST_F(uninstall_thread, the_driver_removal_decides_success_and_restart)
{
    struct row {
        uint32_t code;
        uint32_t result;
        bool success, restart;
    };
    // In these rows an odd code means failure, and 2 or 3 asks for a restart. So 2 still succeeds
    // with result 0, while 3 fails with 0xFFFFFFFF and asks for the restart as well.
    const row rows[] = {{0, 0, true, false}, {2, 0, true, true}, {1, 0xFFFFFFFF, false, false},
                        {3, 0xFFFFFFFF, false, true}};
    place_velkond(install_dir);
    ASSERT_TRUE(cl::reg_write_install_dir(u"Korvalune", u"", install_dir));
    for (const row& r : rows) {
        velkond.code = r.code;
        // Set to the opposite of what is expected, so the check passes only if the run writes the
        // value. The restart flag is cleared because the same sheet serves all rows and row 2
        // leaves it set.
        sheet.success = !r.success;
        sheet.reboot_needed = false;
        EXPECT_EQ(run(), r.result) << r.code;
        EXPECT_EQ(sheet.success, r.success) << r.code;
        EXPECT_EQ(sheet.reboot_needed, r.restart) << r.code;
        // This line marks the start of the work after the driver step. Its absence shows that a
        // failed driver removal stops the run before the installation is touched.
        const bool rolled_back = trace.find("Removing registry values.\n") != std::string::npos;
        EXPECT_EQ(rolled_back, r.success) << "nothing after a failed driver removal";
        if (r.success) {
            EXPECT_EQ(data.result_text, u"");
            continue;
        }
        // The message is the key's text, a blank and the library's own text. The last is empty
        // here, which leaves the blank at the end, as in the trace line checked next.
        EXPECT_EQ(data.result_text, u"err_uninst_driver ") << "the library's text is empty for " << r.code;
        EXPECT_NE(trace.find("Error uninstalling driver. \n**********     UNINSTALL FAILED     **********\n"),
                  std::string::npos)
            << trace;
        EXPECT_EQ(trace.find("Uninstall process complete."), std::string::npos);
    }
}

TEST_F(uninstall_thread, without_a_recorded_folder_the_driver_goes_through_setups_own_folder)
{
    // No installation folder is written to the registry in this test, so the one call counted
    // below can only have reached the library in the program folder.
    place_velkond(u"C:\\pkg");
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(velkond.calls, 1);
    EXPECT_TRUE(sheet.success);
}

TEST_F(uninstall_thread, files_that_stay_and_tumo_switched_on_again_make_the_result_text)
{
    place_velkond(install_dir);
    // Two files held open by another without sharing their deletion.
    std::vector<win::handle> held;
    for (const char* name : {"a.dll", "b.dll"}) {
        put(std::string("Program Files/Korvalune/") + name, "x");
        // Both names are five characters long, so name + 5 is the end of the string.
        const std::u16string path = std::u16string(install_dir) + u"\\" + std::u16string(name, name + 5);
        held.push_back(win::create_file_w(path.c_str(), win::generic_read, win::file_share_read, nullptr,
                                          win::open_existing, 0, nullptr));
        ASSERT_NE(held.back(), win::invalid_handle_value);
    }
    setup::action_log log;
    // Recorded with b.dll first, while the result text below names a.dll first, so the expected
    // order is not simply that of recording.
    log.add(4, u"C:\\Program Files\\Korvalune\\b.dll");
    log.add(4, u"C:\\Program Files\\Korvalune\\a.dll");
    install(log);

    // Tumo with its shaping switched off, its monitor answering with its folder.
    put("Program Files/Tumo/tumo.ini", "[Tumo]\r\nParam=-x80=0\r\n[Line]\r\nctstxenabled=0\r\nctsrxenabled=0\r\n");
    fs::copy_file(TUMO_MONITOR, host("Program Files/Tumo/tumomon.exe"));
    win::process_information monitor{};
    ASSERT_TRUE(win::create_process_w(nullptr, u"\"C:\\Program Files\\Tumo\\tumomon.exe\" "
                                               u"\"C:\\Program Files\\Tumo\\Tumo.exe\" 260 1",
                                      nullptr, nullptr, false, 0, nullptr, nullptr, nullptr, &monitor));
    // The process exists before its window does, and the run needs the window to find Tumo. After
    // 20 s the loop gives up without a failure of its own; the checks of the result text then show
    // it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gui::find_window_w(u"TUMOMON!", nullptr) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const uint32_t result = run();
    // Released only after the run, since the files must stay locked for the whole of it.
    for (win::handle h : held) win::close_handle(h);
    if (gui::hwnd w = gui::find_window_w(u"TUMOMON!", nullptr)) gui::post_message_w(w, gui::wm_close, 0, 0);
    // The monitor gets 20 s to end after the close message and is then terminated, so it does not
    // outlive the test.
    if (win::wait_for_single_object(monitor.process, 20000) != win::wait_object_0)
        win::terminate_process(monitor.process, 1);
    win::close_handle(monitor.process);
    win::close_handle(monitor.thread);

    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(sheet.success);
    // Built from the heading's text, the paths joined by a comma and a blank, a full stop and a
    // blank, and then Tumo's text. Files that stay are reported this way but do not turn success
    // into failure.
    EXPECT_EQ(data.result_text, u"ui_finish_not_removedC:\\Program Files\\Korvalune\\a.dll, "
                                u"C:\\Program Files\\Korvalune\\b.dll. finish_tumots_enabled")
        << trace;
    // The file was written with ctstxenabled=0, so the 1 can only come from the run.
    EXPECT_NE(get("Program Files/Tumo/tumo.ini").find("ctstxenabled=1"), std::string::npos);
}

}  // namespace

namespace {

// The uninstall wizard with this thread behind its progress page, by
// script: the thread's reports on the page, the user's file ticked on the
// confirm-delete page and deleted there, the folder it kept tried again, and the
// finish page's restart text after a driver removal that asks for one.
struct uninstall_wizard_run : uninstall_thread {
    cl::ml_language_list languages;
    cl::proppage_template hang_up, progress, confirm;
    const char* const page_keys[6] = {"task_stop_daemon", "task_uninstall_driver", "task_delete_files",
                                      "task_cleanup_caches", "finish_reboot", "ui_finish_head_ok"};

    uninstall_wizard_run()
    {
        setup::install_settings& s = setup::settings();
        // The base fixture skips all pages for its silent runs; here they are wanted again. Only
        // the welcome and hang-up pages stay skipped, so the script can begin by waiting for the
        // confirm-delete page.
        s.skip_uninst_all_pages = false;
        s.skip_uninst_welcome = s.skip_uninst_hangup = true;
        for (const char* key : page_keys)
            cl::ml.strings[std::u16string(key, key + std::strlen(key))].text = std::u16string(key, key + std::strlen(key));
        languages.languages.push_back({u"English", {0x409}, 0});
    }
    ~uninstall_wizard_run() override
    {
        // Covers a test left early by an ASSERT: the thread must have ended before the context and
        // data it works on are destroyed with the base fixture.
        setup::end_work_thread(context);
        for (const char* key : page_keys) cl::ml.strings.erase(std::u16string(key, key + std::strlen(key)));
    }
};

TEST_F(uninstall_wizard_run, the_thread_reports_on_the_page_and_the_user_file_goes_on_confirmation)
{
    place_velkond(install_dir);
    setup::action_log log;
    install(log);
    // The first pass removes the full installation without a restart. The second, with code 2,
    // repeats the removal on a small log just to reach the restart text.
    for (uint32_t code : {0u, 2u}) {
        if (code == 2) {
            // Again, for the restart text: the saved log is gone by now.
            put("Program Files/Korvalune/korvalune.ini", "user settings");
            // Records just the folder and the user's file, which is enough for the file to be
            // offered for confirmation again.
            setup::action_log again;
            again.add(1, install_dir);
            again.add(9, u"C:\\pkg\\korvalune.ini", u"C:\\Program Files\\Korvalune\\korvalune.ini");
            ASSERT_TRUE(setup::action_log_save(again, undo_key));
        }
        velkond.code = code;
        // A new sheet for each pass, because the restart flag lives on it and must not carry over.
        // The data object is reused and pointed at the new sheet.
        setup::wizard_sheet wizard{u"", nullptr, nullptr};
        data.wizard = &wizard;
        setup::setup_uninstall_wizard(wizard, data, languages, hang_up, progress, context,
                                      setup::uninstall_progress_proc, confirm);
        // A value the bar cannot report, so a script step that never ran shows up in the check for
        // 100.
        int32_t bar = -1;
        std::u16string task;
        // The script has to be in place before wizard.run(), which returns only when the wizard is
        // finished. Its steps refer to locals of this pass, which remain valid because the driver
        // is finished within the same pass.
        gui::wizard_driver_start(
            {gui::wizard_action::wait_until([this] { return data.current_page == setup::page_confirm_delete; }),
             gui::wizard_action::call([&] {
                 // Read while the confirm-delete page is shown: the thread is done by then, and
                 // the controls of the progress page still exist behind it.
                 bar = int32_t(gui::send_message_w(context.progress_bar, gui::pbm_getpos, 0, 0));
                 task = gui::window_text(context.task_text);
                 // The page's one item: the user's settings file.
                 const gui::hwnd sheet = gui::get_parent(context.page);
                 // #32770 is the window class of dialogs, so this walks the sheet's pages. The one
                 // that has the confirm list is the page wanted; the others are skipped.
                 for (gui::hwnd p = gui::find_window_ex_a(sheet, nullptr, "#32770", nullptr); p;
                      p = gui::find_window_ex_a(sheet, p, "#32770", nullptr)) {
                     const gui::hwnd list = gui::get_dlg_item(p, setup::id_confirm_list);
                     if (!list) continue;
                     gui::lv_item_w state;
                     // The state image number sits in bits 12 to 15: 0x2000 is image 2, the ticked
                     // box, where 0x1000 would be the empty one. The mask limits the change to
                     // these bits, and the 0 in the message is the index of the first item.
                     state.state = 0x2000;
                     state.state_mask = gui::lvis_stateimagemask;
                     gui::send_message_w(list, gui::lvm_setitemstate, 0, reinterpret_cast<gui::lparam>(&state));
                 }
             }),
             gui::wizard_action::press(gui::id_next), gui::wizard_action::press(gui::id_finish)},
            {});
        EXPECT_EQ(wizard.run(), 1) << code;
        const gui::wizard_transcript transcript = gui::wizard_driver_finish();
        EXPECT_FALSE(transcript.wait_failed);
        // Ends the thread before its results are checked and before the next pass uses the same
        // context again.
        setup::end_work_thread(context);
        EXPECT_EQ(bar, 100);
        EXPECT_EQ(task, u"task_cleanup_caches");
        // Both passes expect the single entry, so the second also proves that the list is built
        // anew and not appended to.
        EXPECT_EQ(data.confirm_first, std::vector<std::u16string>{u"C:\\Program Files\\Korvalune\\korvalune.ini"});
        EXPECT_NE(trace.find("Deleting file C:\\Program Files\\Korvalune\\korvalune.ini: successful.\n"),
                  std::string::npos)
            << trace;
        EXPECT_FALSE(exists("Program Files/Korvalune/korvalune.ini"));
        // The folder the undo left is tried again; the test's velkond,
        // which no record names, keeps it.
        EXPECT_NE(trace.find("Removing directory C:\\Program Files\\Korvalune: failed ("), std::string::npos);
        // The finish page: the restart text only when the driver asked.
        bool restart_shown = false;
        // The last step's snapshot is the finish page. Visibility is tested along with the text,
        // so a hidden control with the restart text does not count as shown.
        for (const gui::control_snapshot& c : transcript.steps.back().controls)
            restart_shown |= c.text == u"finish_reboot" && c.visible;
        EXPECT_EQ(restart_shown, code == 2);
        EXPECT_EQ(wizard.reboot_needed, code == 2);
        // This test does not go through run(), which would clear the trace, so it is done here;
        // otherwise the second pass could match lines of the first.
        trace.clear();
    }
}

}  // namespace

namespace {

// With usage statistics, the outcome goes to the maker's service (a local
// HTTPS server here), with the client hash the product key holds.
struct uninstall_report : uninstall_thread {
    http_test::tls_server server;

    uninstall_report()
    {
        const fs::path store = machine::trusted_roots_path();
        fs::create_directories(store.parent_path());
        // The test server's certificate comes from its own authority. Writing that authority into
        // the machine root's trusted store lets the HTTPS client accept the connection.
        std::ofstream(store, std::ios::binary) << server.ca_pem();
        // The port is known only once the server exists, so the service's host is put together at
        // run time.
        setup::status_report_service().host = cl::from_utf8("127.0.0.1:" + std::to_string(server.port()));
        cl::winreg_write_string(win::hkey_local_machine, u"Software\\Tumo\\Korvalune", u"hash4", u"00112233aabbccdd");
        data.usage_stats = true;
    }
    ~uninstall_report() override
    {
        // These are settings of the whole process. Reset, they keep a later test from reporting to
        // a server that is gone or from using this test's hash.
        setup::status_report_service() = {};
        setup::status_report_inputs() = {};
        setup::process_machine_hash() = {};
    }
    void SetUp() override
    {
        // Skipped here and not in the constructor, because GTEST_SKIP in SetUp also keeps the test
        // body from running.
        if (!server.running()) GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
    }
};

TEST_F(uninstall_report, the_outcome_is_reported_with_the_stored_client_hash)
{
    place_velkond(install_dir);
    ASSERT_TRUE(cl::reg_write_install_dir(u"Korvalune", u"", install_dir));
    // The failing run comes first: it stops at the driver and leaves the recorded folder and the
    // library in place for the successful one.
    for (uint32_t code : {1u, 0u}) {
        velkond.code = code;
        run();
    }
    const std::vector<http_test::received_request> sent = server.requests();
    // One request for each run. The ASSERT also guards the indexing in the loop below.
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string& uri = sent[i].uri;
        EXPECT_EQ(uri.rfind("/uninstallation_status.txt?product=Korvalune&", 0), 0u) << uri;
        // The first report carries code 8 with the name of the failed step, not the 1 that velkond
        // answered. The second is the plain success.
        EXPECT_NE(uri.find(i == 0 ? "&stat=FAIL&code=8&text=UNINSTALLING_DRIVER&" : "&stat=OK&code=0&text=OK&"),
                  std::string::npos)
            << uri;
        EXPECT_NE(uri.find("&hash4=00112233aabbccdd"), std::string::npos) << uri;
        EXPECT_NE(uri.find("&time="), std::string::npos) << "since the start of the uninstallation: " << uri;
    }
}

}  // namespace

namespace {

TEST_F(uninstall_report, a_tray_program_that_ignores_the_close_is_ended_and_the_trail_says_so)
{
    place_velkond(install_dir);
    ASSERT_TRUE(cl::reg_write_install_dir(u"Korvalune", u"", install_dir));
    // A class without a blank: the window program takes it as one word.
    setup::settings().daemon_wnd_class = u"KorvaluneTray";
    // The window class must be the one just set as daemon_wnd_class, or the run would not find the
    // program. The "ignore" argument makes it disregard the close message.
    window_program_run tray("Program Files\\Korvalune\\" + window_program_run::own_name("korvalune"),
                            "KorvaluneTray", "ignore");
    uint32_t result = 99;
    {
        // The fake clock lives only in this block; waiting for the tray program's end and the
        // other checks come after it is gone.
        nt::fake_clock clock;
        run_on_moving_clock(clock, [&] { result = run(); });
    }
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(tray.wait_end());
    EXPECT_NE(trace.find("Stopping daemon failed. Terminating daemon.\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Daemon terminated.\n"), std::string::npos);
    EXPECT_NE(trace.find("progress=daemon_abort\n"), std::string::npos);
    const std::vector<http_test::received_request> sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].uri.find("&stat=OK&code=0&text=OK&"), std::string::npos) << sent[0].uri;
    // The forced end appears in the report's trail, while the status stays OK: ending the tray
    // program by force is not a failed uninstallation.
    EXPECT_NE(sent[0].uri.find("&progress=daemon_abort&"), std::string::npos) << sent[0].uri;
}

}  // namespace
