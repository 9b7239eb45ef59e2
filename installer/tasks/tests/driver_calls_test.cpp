// driver_calls_test.cpp: velkond's install exports through a test velkond
// that answers chosen codes and writes chosen tags into setup's mailslot,
// the certificate around the call, and the driver's text commands.
#include "installer/tasks/driver_calls.h"

#include <cstring>
#include <functional>
#include <vector>

#include "common/dll/dll_cache.h"
#include "common/drvcall/tests/fake_control_device.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "installer/actionlog/action_log_store.h"
#include "installer/actionlog/rollback.h"
#include "dll/install/service_status.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/publisher_certificate.h"
#include "installer/tasks/tests/publisher_key.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/nt/status.h"
#include "platform/win32/crypt/cert_store.h"
#include "platform/win32/file/file.h"
#include "platform/win32/mailslot/mailslot.h"

namespace {

// What the test velkond does and saw; one call at a time.
struct velkond_script {
    // What the export returns. A test sets it before the call, and it keeps its value over several
    // calls until changed.
    uint32_t code = 0;
    // Sent in this order, one mailslot message for each tag.
    std::vector<std::string> tags;
    std::string export_name;
    // The text "(none)" stands for a null argument, so a test can tell it from an empty string.
    std::u16string dir, log;
    uint64_t caller = 0;
    // Sampled on entry to the export, before meanwhile runs, so a callback that removes the
    // certificate does not change it.
    bool certificate_present = false;
    int calls = 0;
    std::function<void()> meanwhile;   // runs inside the export
} script;

// Serves as the body of both exports of the test velkond; name tells which one setup called. It
// records the arguments first, then lets the test act, then writes the tags, so a callback already
// sees the finished record of this call.
uint32_t behaviour(const char* name, const char16_t* dir, const char16_t* log, uint64_t caller)
{
    ++script.calls;
    script.export_name = name;
    script.dir = dir ? dir : u"(none)";
    script.log = log ? log : u"(none)";
    script.caller = caller;
    // Looks at the registry key rather than the store interface, so a certificate put there by
    // either route counts.
    script.certificate_present = hklm_key_exists(publisher_certificate_key);
    if (script.meanwhile) script.meanwhile();
    // The server end belongs to the fixture. If the open fails, only the tags are dropped and the
    // result code still goes back.
    win::handle slot = win::open_mailslot_w(u"\\\\.\\mailslot\\Tumo Korvalune setup mailslot", 0x40000000, 1, 3);
    for (const std::string& tag : script.tags) {
        uint32_t written = 0;
        // The size leaves out the terminating zero, so the reader can join the messages without
        // stray bytes between them.
        if (slot != win::invalid_handle_value) win::write_mailslot(slot, tag.data(), uint32_t(tag.size()), &written);
    }
    if (slot != win::invalid_handle_value) win::close_handle(slot);
    return script.code;
}

using set_behaviour_fn = void(decltype(&behaviour));

// The members are initialized in the order they are declared: library is built from dir, and the
// mailslot exists before the constructor body runs and before an export can write to it.
struct driver_calls : setup_fixture {
    const std::u16string dir = u"C:\\Program Files\\Korvalune";
    const std::u16string library = dir + u"\\velkond.dll";
    win::handle mailslot = setup::create_setup_mailslot(setup::setup_mailslot_name);

    driver_calls()
    {
        // script is a global that outlives a test. Without this reset a code, a tag list or a
        // callback of the test before would still act here.
        script = velkond_script{};
        std::filesystem::create_directories(host("Program Files/Korvalune"));
        std::filesystem::copy_file(TEST_VELKOND, host("Program Files/Korvalune/velkond.dll"));
        // The test holds the library while it runs, so that the behaviour
        // set here is the one the calls find.
        auto* set = reinterpret_cast<set_behaviour_fn*>(
            cl::dll_cache_get_proc(cl::process_dll_cache(), library, "test_velkond_set_behaviour", true));
        // A constructor cannot use ASSERT_NE, which returns from the function. The expectation
        // reports a missing export and the check below avoids a call through null.
        EXPECT_NE(set, nullptr);
        if (set) set(&behaviour);
        // The failure texts are looked up by key in the global table, so the fixture supplies its
        // own. The iterator pair widens each ASCII character of the key to char16_t.
        for (const char* key : {"err_write_lock", "err_write_lock_process", "product"})
            cl::ml.strings[std::u16string(key, key + std::strlen(key))].text = texts(key);
    }
    ~driver_calls() override
    {
        // Gives back the hold that the constructor took on the library.
        cl::dll_cache_release(cl::process_dll_cache(), library);
        for (const char* key : {"err_write_lock", "err_write_lock_process", "product"})
            cl::ml.strings.erase(std::u16string(key, key + std::strlen(key)));
        // A second server of the same name is refused, so the name has to be free again before the
        // next test creates its own.
        if (mailslot != win::invalid_handle_value) win::close_handle(mailslot);
        // Lock holder, version keys and saved logs all lie below this key, so one deletion clears
        // what the tests wrote there.
        cl::winreg_delete_key_tree(u"Software\\Tumo", win::hkey_local_machine);
    }
    // Each "%?" is filled from left to right: first the product, then the holder. With "OtherApp"
    // the last text becomes "Korvalune is locked by OtherApp."
    static std::u16string texts(const char* key)
    {
        if (!std::strcmp(key, "product")) return u"Korvalune";
        if (!std::strcmp(key, "err_write_lock")) return u"%? is locked.";
        return u"%? is locked by %?.";
    }
    // The ASSERT leaves only this helper when the write fails; the calling test is marked as
    // failed but goes on.
    static void set_lock_holder(const char16_t* name)
    {
        ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, u"Software\\Tumo", u"last_netcfg_write_lock", name));
    }
};

TEST_F(driver_calls, result_codes_decide_success_and_the_finish_line)
{
    struct row {
        uint32_t code;
        bool ok;
        const char* text;
    };
    // Success does not follow from the text: 257 and 259 share the wording for unknown codes, yet
    // one counts as success and the other does not. Code 2 succeeds although a restart is still
    // due. Code 4 has more output and its own test below.
    const row rows[] = {
        {0, true, "driver (un)installation ok"},
        {1, false, "driver (un)installation failed"},
        {2, true, "driver (un)installation ok, but the system must be rebooted to complete the (un)installation"},
        {3, false, "driver (un)installation failed and the system must be rebooted"},
        {257, true, "unknown driver installation error 257"},
        {259, false, "unknown driver installation error 259"},
    };
    for (const row& r : rows) {
        script.code = r.code;
        trace.clear();
        // No row uses 77, so finding the row's code afterwards proves that the call stored it. In
        // the same way "old" must have been replaced by an empty text.
        uint32_t code = 77;
        std::u16string user_text = u"old";
        EXPECT_EQ(setup::install_driver(dir, false, code, user_text), r.ok) << r.code;
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(user_text, u"");
        // Compares the whole trace, so an additional line fails too. For code 0 it is "Installing
        // driver." and then "Driver installation finished with code 0: driver (un)installation
        // ok".
        EXPECT_EQ(trace, "Installing driver.\nDriver installation finished with code " + std::to_string(r.code) + ": " +
                             r.text + "\n");
        trace.clear();
        EXPECT_EQ(setup::uninstall_driver(dir, code, user_text), r.ok) << r.code;
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(trace, "Uninstalling driver.\nDriver uninstallation finished with code " + std::to_string(r.code) +
                             ": " + r.text + "\n");
    }
    // The arguments: the folder as given, the log in the Windows folder, the caller value.
    uint32_t code = 0;
    // script.code is still 259 from the last row, so both calls below fail. That does not matter
    // here, because the export records its arguments whatever it returns.
    std::u16string user_text;
    setup::install_driver(dir, false, code, user_text);
    EXPECT_EQ(script.export_name, "install_driver_ex");
    EXPECT_EQ(script.dir, dir);
    EXPECT_EQ(script.log, u"C:\\Windows\\Korvalune_Setup_Log.txt");
    EXPECT_EQ(script.caller, setup::driver_caller_value);
    setup::uninstall_driver(dir, code, user_text);
    EXPECT_EQ(script.export_name, "uninstall_driver_ex");
    // Uninstalling uses dir to find the library but hands the export a null folder.
    EXPECT_EQ(script.dir, u"(none)");
    EXPECT_EQ(script.log, u"C:\\Windows\\Korvalune_Setup_Log.txt");
}

TEST_F(driver_calls, a_locked_network_configuration_names_its_holder)
{
    script.code = 4;
    // The name is read back from the registry when the call ends with code 4, and it appears in
    // both the trace and the user's text.
    set_lock_holder(u"OtherApp");
    uint32_t code = 0;
    std::u16string user_text;
    EXPECT_FALSE(setup::install_driver(dir, false, code, user_text));
    EXPECT_EQ(code, 4u);
    EXPECT_EQ(trace,
              "Installing driver.\n"
              "Driver installation finished with code 4: driver (un)installation failed because the driver is locked "
              "by OtherApp\n"
              "Daemon could not acquire write lock.\n");
    EXPECT_EQ(user_text, u"Korvalune is locked by OtherApp.");

    // With the value gone the holder is unknown. The code is still 4, so the call has to fall back
    // to the texts that name nobody.
    cl::winreg_delete_key_tree(u"Software\\Tumo", win::hkey_local_machine);
    trace.clear();
    EXPECT_FALSE(setup::uninstall_driver(dir, code, user_text));
    EXPECT_EQ(trace,
              "Uninstalling driver.\n"
              "Driver uninstallation finished with code 4: driver (un)installation failed because the driver is "
              "locked\n"
              "Daemon could not acquire write lock.\n");
    EXPECT_EQ(user_text, u"Korvalune is locked.");
}

TEST_F(driver_calls, a_folder_without_velkond_fails_with_code_one)
{
    uint32_t code = 0;
    std::u16string user_text = u"old";
    // One call has a trailing backslash and the other has none; both end the same way.
    EXPECT_FALSE(setup::install_driver(u"C:\\Program Files\\Empty\\", true, code, user_text));
    EXPECT_EQ(code, 1u);
    // The old text is cleared even when no export was called.
    EXPECT_EQ(user_text, u"");
    EXPECT_FALSE(setup::uninstall_driver(u"C:\\Program Files\\Empty", code, user_text));
    // There is no "Installing driver." line: the export is looked up before that line is traced.
    EXPECT_EQ(trace, "Could not find install_driver_ex() in velkond.dll.\n"
                     "Could not find uninstall_driver_ex() in velkond.dll.\n");
    EXPECT_EQ(script.calls, 0);
    EXPECT_FALSE(hklm_key_exists(publisher_certificate_key)) << "nothing added without a call";
}

TEST_F(driver_calls, the_tags_come_back_joined_in_their_order)
{
    std::string text = "before:";
    // An empty mailslot gives false and leaves the caller's text as it was.
    EXPECT_FALSE(setup::read_mailslot(mailslot, text));
    EXPECT_EQ(text, "before:");
    // Three separate messages. The reader puts nothing between them, so the "-" at the end of each
    // tag is what keeps them apart.
    script.tags = {"netcfg_inst_err-", "kez_inst_err~1060.0-", "inf_dir_no_write~0x5-"};
    uint32_t code = 0;
    std::u16string user_text;
    setup::install_driver(dir, false, code, user_text);
    EXPECT_EQ(setup::read_mailslot_text(mailslot), "netcfg_inst_err-kez_inst_err~1060.0-inf_dir_no_write~0x5-");
    // Reading takes the messages out, so a second read finds nothing.
    EXPECT_EQ(setup::read_mailslot_text(mailslot), "");
    EXPECT_FALSE(setup::read_mailslot(win::invalid_handle_value, text));
    // A second server of the same name is refused.
    EXPECT_EQ(setup::create_setup_mailslot(setup::setup_mailslot_name), win::invalid_handle_value);
}

TEST_F(driver_calls, the_publisher_is_trusted_only_while_the_driver_installs)
{
    uint32_t code = 0;
    std::u16string user_text;
    EXPECT_TRUE(setup::install_driver(dir, true, code, user_text));
    EXPECT_TRUE(script.certificate_present);
    EXPECT_FALSE(hklm_key_exists(publisher_certificate_key));
    // Status lines appear only when adding to the store did not succeed, so a plain add stays
    // silent.
    EXPECT_EQ(trace.find("TP Status"), std::string::npos) << trace;

    // Without the flag the store is left alone.
    EXPECT_TRUE(setup::install_driver(dir, false, code, user_text));
    // The export takes this sample anew on each call, so the true from the first call cannot
    // linger.
    EXPECT_FALSE(script.certificate_present);

    // Already trusted: it stays trusted afterwards.
    win::hcertstore store = win::cert_open_store(win::cert_store_prov_system_a, 0, 0,
                                                 win::cert_system_store_local_machine, "TrustedPublisher");
    // Puts the certificate in before setup does, as another installation might have.
    ASSERT_TRUE(win::cert_add_encoded_certificate_to_store(store, win::x509_asn_encoding, setup::publisher_certificate,
                                                           setup::publisher_certificate_size, win::cert_store_add_new,
                                                           nullptr));
    win::cert_close_store(store, 0);
    trace.clear();
    EXPECT_TRUE(setup::install_driver(dir, true, code, user_text));
    EXPECT_TRUE(script.certificate_present);
    EXPECT_TRUE(hklm_key_exists(publisher_certificate_key));
    // A result of 0 from rfind with start position 0 means that the trace begins with this text.
    // The refused second add is traced, the driver is installed all the same, and setup does not
    // remove a certificate that it did not add.
    EXPECT_EQ(trace.rfind("TP Status 1-2148081669\nInstalling driver.\n", 0), 0u) << trace;
}

// A certificate that the installation adds is in its saved log while it
// is in the store: a setup ended during the driver's installation leaves
// its undo there, which the uninstallation or the next run carries out. A
// certificate that was there before is not recorded; after the call the
// record is gone with the certificate.
TEST_F(driver_calls, a_certificate_that_setup_adds_is_in_its_saved_log_while_it_is_in_the_store)
{
    const std::u16string undo_key = u"Software\\Tumo\\Korvalune\\13.10\\Installer";
    struct row {
        const char* what;
        bool there_before, undone_meanwhile;
    };
    // The row with the certificate there before has to be last. It leaves the certificate in the
    // store, and the other two rows need a store without it.
    const row rows[] = {
        {"added and taken out", false, false},
        {"added, then the setup ended: the undo takes it out", false, true},
        {"there before: not recorded, left", true, false},
    };
    for (const row& r : rows) {
        if (r.there_before) {
            win::hcertstore store = win::cert_open_store(win::cert_store_prov_system_a, 0, 0,
                                                         win::cert_system_store_local_machine, "TrustedPublisher");
            ASSERT_TRUE(win::cert_add_encoded_certificate_to_store(store, win::x509_asn_encoding,
                                                                   setup::publisher_certificate,
                                                                   setup::publisher_certificate_size,
                                                                   win::cert_store_add_new, nullptr));
            win::cert_close_store(store, 0);
        }
        bool recorded = false, undone = false;
        // Runs inside the export, the only time at which the record should exist. It captures the
        // locals of this pass by reference and so must not be called after the pass ends.
        script.meanwhile = [&] {
            setup::action_log saved;
            // The order of the conditions matters: back() may be called only once the log has
            // loaded and is not empty.
            recorded = setup::action_log_load(saved, undo_key) && !saved.records.empty() &&
                       saved.records.back().kind == 5 &&
                       saved.records.back().args == std::deque<std::u16string>{publisher_certificate_key};
            if (!r.undone_meanwhile) return;
            setup::action_log undo;
            // Plays the part of a later run by working from the saved log alone. install_driver
            // then returns to find the certificate already gone and must still succeed.
            setup::action_log_load_and_rollback(undo, undo_key, false, false);
            undone = !hklm_key_exists(publisher_certificate_key);
        };
        uint32_t code = 0;
        std::u16string user_text;
        EXPECT_TRUE(setup::install_driver(dir, true, code, user_text, undo_key)) << r.what;
        // True in the undone row as well, because the sample is taken before the callback runs.
        EXPECT_TRUE(script.certificate_present) << r.what;
        EXPECT_EQ(recorded, !r.there_before) << r.what;
        EXPECT_EQ(undone, r.undone_meanwhile) << r.what;
        EXPECT_EQ(hklm_key_exists(publisher_certificate_key), r.there_before) << r.what;
        // Holds in the third row too, where nothing was recorded.
        EXPECT_FALSE(hklm_key_exists(undo_key)) << r.what << ": no record is left";
    }
    // script outlives this test's locals, which the callback refers to.
    script.meanwhile = nullptr;
}

TEST_F(driver_calls, a_refused_store_trusts_the_publisher_through_the_registry_meanwhile)
{
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_create(key, u"Software\\Microsoft\\SystemCertificates\\TrustedPublisher\\Certificates",
                                  win::hkey_local_machine, 0, win::key_all_access));
    win::cert_store_refuse_adds(1);
    uint32_t code = 0;
    std::u16string user_text;
    EXPECT_TRUE(setup::install_driver(dir, true, code, user_text));
    // Switched back straight after the call, so that adds work again for whatever follows.
    win::cert_store_refuse_adds(0);
    EXPECT_TRUE(script.certificate_present);
    EXPECT_FALSE(hklm_key_exists(publisher_certificate_key));
    // The store's refusal comes first, then the two lines of the registry route, and only then the
    // installation: the certificate is in place before the export runs.
    EXPECT_EQ(trace.rfind("TP Status 1-2147942405\nTP Status BFA0\nTP Status BFA4\nInstalling driver.\n", 0), 0u)
        << trace;
}

TEST_F(driver_calls, text_commands_reach_the_running_driver)
{
    EXPECT_EQ(setup::send_driver_command(u"ver"), u"");
    setup::set_driver_events();
    // Each call opens the device for itself, so two calls without a driver give two lines.
    EXPECT_EQ(errors, "Unable to open device 'KORVALUNE$D'.\nUnable to open device 'KORVALUNE$D'.\n");

    errors.clear();
    drvcall_test::fake_control_device driver;
    driver.on_text = [](std::u16string_view command) {
        // Refuses one chosen command; other commands are echoed after "ok ", so "gset fwlog" comes
        // back as "ok gset fwlog".
        if (command == u"refuse") return drvcall_test::answer{nt::status::not_supported, {}, false};
        return drvcall_test::text_answer(u"ok " + std::u16string(command));
    };
    setup::set_driver_events();
    EXPECT_EQ(setup::send_driver_command(u"gset fwlog"), u"ok gset fwlog");
    // set_driver_events sends its own text command, which therefore comes first in the list.
    EXPECT_EQ(driver.commands(), (std::vector<std::u16string>{u"@set_events", u"gset fwlog"}));
    EXPECT_EQ(errors, "");
    EXPECT_EQ(setup::send_driver_command(u"refuse"), u"");
    // The driver's refusal reaches setup as error 50 and gives an empty answer, just as a missing
    // device does; only the error text tells them apart.
    EXPECT_EQ(errors, "string_ioctl_command(refuse) returned error 50, ret=0, maxsz=1048576\n"
                      "Device does not support commands.\n");
}

TEST_F(driver_calls, an_update_removes_the_old_driver_and_undoes_the_old_installation)
{
    // Without an installed version only the driver removal runs. setup's own
    // folder here is the test's, outside the machine, so no velkond is there.
    uint32_t code = 77;
    setup::update_uninstall_prev_inst(code);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(trace,
              "Uninstalling existing driver with new daemon.\n"
              "Could not find uninstall_driver_ex() in velkond.dll.\n"
              "Uninstalling driver failed ().\n"
              "Trying to continue.\n");

    // Version 13.10 in C:\Old with its saved log: the undo deletes its file.
    setup::settings().registry_product = u"Korvalune";
    put("Old/tool.exe", "old program");
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, u"Software\\Tumo\\Korvalune\\13.10", u"homedir",
                                        u"C:\\Old"));
    setup::action_log saved;
    // A record whose undo deletes the file it names.
    saved.add(2, u"s", u"C:\\Old\\tool.exe");
    ASSERT_TRUE(setup::action_log_save(saved, u"Software\\Tumo\\Korvalune\\13.10\\Installer"));
    trace.clear();
    setup::update_uninstall_prev_inst(code);
    // C:\Old holds no velkond.dll, so the driver's removal fails again. The file is deleted
    // nevertheless, which shows that a failed removal does not keep the undo from running.
    EXPECT_EQ(code, 1u);
    EXPECT_FALSE(exists("Old/tool.exe")) << trace;
    EXPECT_NE(trace.find("Trying to continue.\n"), std::string::npos);
}

TEST(setup_service_status, setup_asks_the_service_manager_through_velkonds_code)
{
    // This test does without the fixture, so it sets up its own machine root, which has no such
    // service, and its own trace sink.
    machine::test_root root;
    std::string text;
    cl::string_trace sink{&text};
    cl::tracer_add(&cl::msg_tracer, &sink);
    uint32_t state = 9, exit_code = 9;
    EXPECT_FALSE(velkond::query_service_status(u"KorvaluneS", state, exit_code));
    // The 9 given beforehand is still there: a failed query leaves its outputs alone.
    EXPECT_EQ(state, 9u);
    EXPECT_FALSE(velkond::stop_service_with_fallback(u"KorvaluneS"));
    // The tracer holds a pointer to a local sink, which must be taken out before the test returns.
    cl::tracer_remove(&cl::msg_tracer, &sink);
    EXPECT_EQ(text.rfind("Service status of KorvaluneS: 0 0 (trying manual stop)\n   OpenService failed 1060\n", 0), 0u)
        << text;
}

}  // namespace
