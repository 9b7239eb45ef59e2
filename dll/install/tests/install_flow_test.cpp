// install_flow_test.cpp: the install and uninstall exports on a machine
// root: what a fresh machine gets and loses again, the mailslot messages
// and results of the failing paths, and the service step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>

#include "common/registry/winreg_key.h"
#include "dll/install/netcfg_install.h"
#include "platform/win32/memory/task_memory.h"

#include "dll/install/tests/install_fixture.h"
#include "platform/netcfg/netcfg.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/service/service.h"
#include "platform/win32/service/service_state.h"
#include "platform/win32/sync/named_mutex.h"
#include "platform/win32/sync/wait.h"

namespace install_test {

namespace {

// Drives the exported install and uninstall calls, and a few inner steps, and checks each outcome
// from several sides: return code, mailslot messages, trace text, files and registry. A test
// usually places the package, prepares one obstacle through the registry, a file, a service or an
// injected COM answer, then runs the flow. The results seen here are 0 for success, 1 for an
// error, 2 for success with a reboot needed, 3 for an error with a reboot needed and 4 for a
// locked network configuration. Reading the mailslot empties it, so successive checks see only new
// messages.
constexpr char16_t service_key[] = u"SYSTEM\\CurrentControlSet\\Services\\KorvaluneS";
// Differs from the service's key only by the missing final S; one belongs to the kernel driver,
// the other to the program kez.exe.
constexpr char16_t driver_key[] = u"SYSTEM\\CurrentControlSet\\Services\\Korvalune";

// Every file below the root (bar the registry store and objects) and its size.
std::set<std::string> files_of(const fs::path& root)
{
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // Searching backwards from position 0 tests for a prefix: "registry/x" is skipped,
        // "c/registry/x" is kept. Only the relative path is stored, so a comparison shows files
        // added or lost, not changed contents.
        if (e.is_regular_file() && rel.rfind("objects", 0) != 0 && rel.rfind("registry", 0) != 0)
            out.insert(rel);
    }
    return out;
}

// Every value below HKLM, one line each ("key|name|type|bytes"); keys left
// empty hold nothing.
void dump_keys(win::hkey root, const std::u16string& path, std::set<std::string>& out)
{
    win::hkey key = nullptr;
    // A key that cannot be opened adds nothing and is no failure.
    if (win::reg_open_key_ex_w(root, path.c_str(), 0, win::key_read, &key) != 0)
        return;
    std::vector<std::u16string> children;
    for (uint32_t i = 0;; ++i) {
        char16_t name[256];
        // The lengths are set anew in each round because the call overwrites them with the sizes
        // it found.
        uint32_t name_len = 256, type = 0, size = 4096;
        uint8_t data[4096];
        // Any error ends the loop, not only the end of the list, so a value has to fit the 4096
        // bytes to be listed.
        if (win::reg_enum_value_w(key, i, name, &name_len, nullptr, &type, data, &size) != 0)
            break;
        // The data is part of the line, so a changed value appears in a comparison as one line
        // removed and one added.
        out.insert(narrow(path) + "|" + narrow(std::u16string(name, name_len)) + "|" + std::to_string(type) + "|" +
                   std::string(reinterpret_cast<char*>(data), size));
    }
    for (uint32_t i = 0;; ++i) {
        char16_t name[256];
        uint32_t len = 256;
        if (win::reg_enum_key_ex_w(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        children.emplace_back(name, len);
    }
    // The child names were collected first so that this key can be closed before going down; one
    // key is open at a time, however deep the tree.
    win::reg_close_key(key);
    // At the top the path is empty and the child stands alone, giving "SOFTWARE" and then
    // "SOFTWARE\Tumo", with no leading backslash.
    for (const std::u16string& c : children)
        dump_keys(root, path.empty() ? c : path + u"\\" + c, out);
}

std::set<std::string> registry_of()
{
    std::set<std::string> out;
    dump_keys(win::hkey_local_machine, u"", out);
    return out;
}

uint32_t service_state()
{
    // Zero is returned when the manager, the service or its status cannot be reached; the real
    // states start at 1, for stopped.
    uint32_t state = 0;
    if (win::sc_handle m = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access)) {
        if (win::sc_handle s = win::open_service_w(m, u"KorvaluneS", win::service_all_access)) {
            win::service_status st;
            if (win::query_service_status(s, &st))
                state = st.current_state;
            win::close_service_handle(s);
        }
        win::close_service_handle(m);
    }
    return state;
}

}  // namespace

TEST_F(install_fixture, a_fresh_machine_gets_the_driver_the_filter_and_the_service_and_loses_them_again)
{
    put_package();
    // Taken after the package is in place, so the uninstall has to leave the package files where
    // they are.
    const std::set<std::string> before = files_of(root.path());
    const std::set<std::string> registry_before = registry_of();
    // Asserted rather than expected, since the checks below mean nothing after a failed install;
    // the trace is printed to show why.
    ASSERT_EQ(install(), 0u) << traced();
    // A clean install sends setup no message.
    EXPECT_EQ(messages(), std::vector<std::string>{}) << traced();
    // The driver store's package, the published INF and the driver file.
    EXPECT_TRUE(fs::exists(root.path() / "c/Windows/inf/oem0.inf"));
    EXPECT_EQ(win::driver_store_package_of(u"oem0.inf").empty(), false);
    EXPECT_TRUE(fs::exists(root.path() / "c/Windows/System32/drivers/korvalune6.sys"));
    // The filter bound, so that nthost loads it from the driver's service key.
    EXPECT_EQ(com::netcfg_installed_components(), std::vector<std::u16string>{u"korvalune"});
    EXPECT_EQ(string_value(driver_key, u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\korvalune6.sys");
    // The driver's key also holds the install folder, with its closing backslash.
    EXPECT_EQ(string_value(driver_key, u"install_dir"), install_win);
    // The service runs kez of the install folder.
    EXPECT_EQ(string_value(service_key, u"ImagePath"), u"\"C:\\Program Files\\Korvalune\\kez.exe\" -service");
    EXPECT_EQ(service_state(), win::service_running);
    // An empty name reads the key's default value.
    EXPECT_FALSE(string_value(u"SOFTWARE\\Classes\\CLSID\\{A56B357E-7D66-474A-8CA1-C909109C88AF}", u"").empty());
    const std::string text = log();
    EXPECT_NE(text.find("velkond.dll: install_driver+"), std::string::npos);
    EXPECT_NE(text.find("Installation complete: ok (0)"), std::string::npos) << text;
    EXPECT_NE(text.find("velkond.dll: install_driver- (return 0)"), std::string::npos);

    ASSERT_EQ(uninstall(), 0u) << traced();
    EXPECT_EQ(messages(), std::vector<std::string>{}) << traced();
    EXPECT_TRUE(com::netcfg_installed_components().empty());
    EXPECT_FALSE(key_exists(service_key));
    EXPECT_FALSE(key_exists(driver_key));
    // An empty result covers both a deleted key and a key left without its default value.
    EXPECT_TRUE(string_value(u"SOFTWARE\\Classes\\CLSID\\{A56B357E-7D66-474A-8CA1-C909109C88AF}", u"").empty());
    // The same files as before but for the logs and global.ini, which keeps
    // the published INF's name.
    std::set<std::string> after = files_of(root.path());
    for (const char* kept : {"c/Windows/inf/SetupApi.App.log", "c/Windows/inf/SetupApi.Dev.log",
                             "c/Windows/inf/INFCACHE.1", "c/ProgramData/setup_log.txt",
                             "c/ProgramData/Tumo/korvalune/global.ini"})
        after.erase(kept);
    EXPECT_EQ(after, before);
    // The registry's values as before but for the product key's install
    // folder, which setup's own uninstall removes.
    std::vector<std::string> added, removed;
    const std::set<std::string> registry_after = registry_of();
    // set_difference needs sorted input, which std::set provides.
    std::set_difference(registry_after.begin(), registry_after.end(), registry_before.begin(), registry_before.end(),
                        std::back_inserter(added));
    std::set_difference(registry_before.begin(), registry_before.end(), registry_after.begin(), registry_after.end(),
                        std::back_inserter(removed));
    // Nothing removed also means that no earlier value was changed, because a change would leave
    // its old line here.
    EXPECT_EQ(removed, std::vector<std::string>{});
    // Guards the access to added[0] below; the message checks for empty too, as front() on an
    // empty vector is undefined.
    ASSERT_EQ(added.size(), 1u) << (added.empty() ? std::string() : added.front());
    // Only the key and value name are compared; type and data follow the last bar.
    EXPECT_EQ(added[0].rfind("SOFTWARE\\Tumo\\Korvalune|install_dir|", 0), 0u) << added[0];
}


TEST_F(install_fixture, a_second_install_while_one_runs_fails_at_once_and_says_nothing)
{
    put_package();
    // Goes from 0 to 1 when the other thread holds the mutex, and to 2 when it may let go.
    std::atomic<int> stage{0};
    // A separate thread is needed because a mutex can be taken again by the thread that owns it;
    // held here, it would not stop the install.
    std::thread other([&] {
        win::handle m = win::create_mutex_w(nullptr, false, u"Korvalune device installation");
        // The mutex is created without an owner and is free, so a wait of zero takes it at once.
        win::wait_for_single_object(m, 0);
        stage = 1;
        // Only the owning thread can release the mutex, so it stays alive until both calls were
        // refused.
        while (stage != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        win::release_mutex(m);
        win::close_handle(m);
    });
    while (stage != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both flows answer 1 while the same mutex is held. These are expectations, not assertions:
    // leaving early would destroy a thread that was not joined and end the process.
    EXPECT_EQ(install(), 1u);
    EXPECT_EQ(uninstall(), 1u);
    // Must come before the join, or both threads would wait for each other.
    stage = 2;
    other.join();
    EXPECT_EQ(messages(), std::vector<std::string>{});
    EXPECT_TRUE(com::netcfg_installed_components().empty());
}

TEST_F(install_fixture, a_driver_marked_for_deletion_needs_a_reboot_first)
{
    put_package();
    // Registry names ignore case, so this is the same key as driver_key.
    set_dword(u"System\\CurrentControlSet\\Services\\korvalune", u"DeleteFlag", 1);
    EXPECT_EQ(install(), 3u);
    EXPECT_EQ(messages(), std::vector<std::string>{"delflag-"});
    EXPECT_NE(log().find("Driver has Delflag set, reboot needed\n"), std::string::npos);
    EXPECT_NE(log().find("velkond.dll: install_driver- (return 3)"), std::string::npos);
    // The flag stops the flow before anything is published in the INF folder.
    EXPECT_FALSE(fs::exists(root.path() / "c/Windows/inf/oem0.inf"));
}

TEST_F(install_fixture, the_install_folder_may_come_without_its_backslash)
{
    put_package(false, false);
    // Goes through the export without the third parameter.
    EXPECT_EQ(install_driver(u"C:\\Program Files\\Korvalune", log_win.c_str()), 0u);
    // The backslash is added before the folder is logged and stored, so later steps can simply
    // append file names.
    EXPECT_NE(log().find("install_dir is C:\\Program Files\\Korvalune\\\n"), std::string::npos);
    EXPECT_EQ(string_value(driver_key, u"install_dir"), install_win);
    // Without korvalune.exe and kez.exe neither the class nor the service is registered.
    EXPECT_FALSE(key_exists(service_key));
    EXPECT_FALSE(key_exists(u"SOFTWARE\\Classes\\CLSID\\{A56B357E-7D66-474A-8CA1-C909109C88AF}"));
}

TEST_F(install_fixture, the_service_description_comes_in_the_chosen_language)
{
    put_package();
    // Both languages define the same text, so the description shows which section was used.
    write(install_dir / "varoml.txt", "#language 0x409\nservice_desc = \"English\";\n"
                                      "#language 0x407\n#fallback 0x409\nservice_desc = \"Deutsch\";\n");
    const fs::path ini = root.path() / "c/ProgramData/Tumo/korvalune/global.ini";
    struct row {
        const char* ini;
        const char16_t* description;
    };
    // Without fulllangid the 0x409 text is used; with 0x407 the German one is.
    const row rows[] = {{"[All]\r\n", u"English"}, {"[All]\r\nfulllangid=0x407\r\n", u"Deutsch"}};
    for (const row& r : rows) {
        // The file is replaced as a whole in each round. The second round installs over the first,
        // so it also shows that the description of an existing service is updated.
        write(ini, r.ini);
        EXPECT_EQ(install(), 0u) << r.ini;
        EXPECT_EQ(string_value(service_key, u"Description"), r.description) << r.ini;
    }
    // A text file without any language section fails the install and tells setup so.
    write(install_dir / "varoml.txt", "// no language\n");
    EXPECT_EQ(install(), 1u);
    EXPECT_EQ(messages(), std::vector<std::string>{"ml_err-"});
}

TEST_F(install_fixture, an_existing_service_gets_the_new_program_and_a_running_one_counts_as_started)
{
    put_package();
    // A service of an earlier install elsewhere, which cannot start from there.
    win::sc_handle m = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    // Auto start matches no running state here: the service is only registered, with a program
    // path that the install has to replace.
    win::sc_handle s = win::create_service_w(m, u"KorvaluneS", u"Korvalune System Service", win::service_all_access,
                                             win::service_win32_own_process, win::service_auto_start,
                                             win::service_error_normal, u"\"C:\\Old\\kez.exe\" -service");
    ASSERT_NE(s, nullptr);
    win::close_service_handle(s);
    win::close_service_handle(m);
    EXPECT_EQ(install(), 0u) << traced();
    // The old path is overwritten in place; the service then starts from the new folder.
    EXPECT_EQ(string_value(service_key, u"ImagePath"), u"\"C:\\Program Files\\Korvalune\\kez.exe\" -service");
    EXPECT_EQ(service_state(), win::service_running);
    EXPECT_EQ(install(), 0u) << "a service that already runs is installed";
    EXPECT_EQ(messages(), std::vector<std::string>{});
    // The trace holds both installs, so one hit means that the first had to start the service and
    // only the second found it running.
    EXPECT_EQ(count(traced(), "service already running\n"), 1u);
}

TEST_F(install_fixture, the_driver_service_is_started_only_when_no_host_has_the_driver_loaded)
{
    put_package();
    // Without a kernel host the manager cannot start the driver: twenty tries.
    EXPECT_EQ(install(), 0u) << traced();
    // "1 0" is the state, 1 for stopped, and the exit code. Each of the twenty tries writes this
    // line and the failure line below, yet the install still answers 0: a driver that does not
    // start is not fatal.
    EXPECT_EQ(count(traced(), "Service status of korvalune: 1 0 (trying manual start)\n"), 20u);
    EXPECT_EQ(count(traced(), "Start service korvalune failed 50\n"), 20u);
    // This process stands for the host that has it loaded: it runs.
    ASSERT_TRUE(win::scm::report_driver_state(u"Korvalune", win::service_running));
    // The call to traced() above has flushed the sinks, so clearing the strings leaves only the
    // second install to be counted.
    trace.clear();
    errors.clear();
    EXPECT_EQ(install(), 0u) << traced();
    const std::string text = traced();
    EXPECT_EQ(text.find("trying manual start"), std::string::npos) << text;
    EXPECT_EQ(count(text, "korvalune service: status running, win32 exit code 0\n"), 3u) << text;
}

TEST_F(install_fixture, a_service_that_fails_after_a_reboot_asking_driver_install_fails_the_install)
{
    put_package();
    // Plain text in place of the program makes the service step fail.
    write(install_dir / "kez.exe", "not a program");
    com::netcfg_inject(com::netcfg_step::apply, {com::netcfg_s_reboot});
    // The error outweighs the reboot request: the driver part alone would have given 2, the failed
    // service makes it 1.
    EXPECT_EQ(install(), 1u);
    const std::vector<std::string> got = messages();
    ASSERT_EQ(got.size(), 1u);
    // Only the start is compared, as the rest of the message is left open here.
    EXPECT_EQ(got[0].rfind("kez_inst_err~3.", 0), 0u) << got[0];
    // The closing line in the log carries the driver part's own result, 2, although the export
    // returns 1.
    EXPECT_NE(log().find("Installation complete: ok, need reboot (2)"), std::string::npos);
}

TEST_F(install_fixture, a_read_only_inf_folder_is_reported_once_and_the_install_goes_on)
{
    put_package(false, false);
    // The folder leads out of the machine: every write into it is refused.
    const fs::path outside = root.path().parent_path() / (root.path().filename().string() + "-outside-inf");
    fs::create_directories(outside);
    // The real folder has to go first, because a link cannot be created over an existing name.
    fs::remove_all(root.path() / "c/Windows/inf");
    fs::create_directory_symlink(outside, root.path() / "c/Windows/inf");
    // The result is not checked; this test is about the message, the log and the untouched folder.
    install();
    const std::vector<std::string> got = messages();
    // Counted within the whole list, since other messages may arrive as well.
    EXPECT_EQ(std::count(got.begin(), got.end(), "inf_dir_no_write~0x5-"), 1) << traced();
    EXPECT_NE(log().find("Copying varo6.inf to Inf Directory."), std::string::npos);
    // Shows that no write passed through the link.
    EXPECT_TRUE(fs::is_empty(outside));
    // The folder is not below the root, so it is removed here.
    fs::remove_all(outside);
}

TEST_F(install_fixture, component_install_failures_and_their_retry)
{
    struct row {
        const char* what;
        // One answer for each attempt to install the component, used in order; attempts beyond the
        // list are not overridden.
        std::initializer_list<com::hresult> install_results;
        uint32_t result;
        size_t installs, rebuilds;
        const char* closing;
    };
    // A failure is tried once more after rebuilding the INF cache. With one injected failure the
    // second attempt succeeds: two installs, one rebuild, result 0. With two failures the second
    // is final, and there is no third attempt. A reboot request ends after one attempt but still
    // rebuilds the cache.
    const row rows[] = {
        {"a reboot asked for is not retried", {com::netcfg_e_need_reboot}, 3, 1, 1,
         "Installation complete: error, need reboot (3)\n"},
        {"two failures", {com::e_fail, com::e_fail}, 1, 2, 1, "Installation complete: error (1)\n"},
        {"a failure, then success", {com::e_fail}, 0, 2, 1, "Installation complete: ok (0)\n"},
    };
    put_package(false, false);
    for (const row& r : rows) {
        com::netcfg_inject(com::netcfg_step::install, r.install_results);
        // Emptied for each row, because the counts below are for one install.
        trace.clear();
        errors.clear();
        EXPECT_EQ(install(), r.result) << r.what;
        const std::string text = traced();
        EXPECT_EQ(count(text, "Install+\n"), r.installs) << r.what;
        EXPECT_EQ(count(text, "Rebuilding INF cache\n"), r.rebuilds) << r.what;
        EXPECT_NE(text.find(r.closing), std::string::npos) << r.what << text;
        if (r.result == 0)
            EXPECT_EQ(messages(), std::vector<std::string>{}) << r.what;
        else
            EXPECT_EQ(messages(), std::vector<std::string>{"netcfg_inst_err-"}) << r.what;
    }
}

TEST_F(install_fixture, a_network_configuration_held_by_another_program_answers_locked)
{
    put_package(false, false);
    // Plays the other program: a second configuration object whose write lock keeps the install
    // out.
    com::inetcfg* other = nullptr;
    ASSERT_EQ(com::co_create_instance(com::clsid_cnetcfg, nullptr, com::clsctx_inproc_server, com::iid_inetcfg,
                                      reinterpret_cast<void**>(&other)), com::s_ok);
    com::inetcfg_lock* lock = nullptr;
    other->query_interface(com::iid_inetcfg_lock, reinterpret_cast<void**>(&lock));
    char16_t* holder = nullptr;
    ASSERT_EQ(lock->acquire_write_lock(0, u"OtherApp", &holder), com::s_ok);
    EXPECT_EQ(install(), 4u);
    EXPECT_EQ(count(traced(), "Class installer locked by OtherApp\n"), 2u) << "the first try and its retry";
    // The holder's name is kept in the registry as well as in the trace.
    EXPECT_EQ(string_value(u"Software\\Tumo", u"last_netcfg_write_lock"), u"OtherApp");
    EXPECT_EQ(messages(), std::vector<std::string>{"netcfg_inst_err-"});
    lock->release();
    other->release();
}

TEST_F(install_fixture, apply_asking_for_a_reboot_makes_the_install_need_one)
{
    put_package(false, false);
    com::netcfg_inject(com::netcfg_step::apply, {com::netcfg_s_reboot});
    // 2 rather than 3: the component was installed, only the reboot is outstanding.
    EXPECT_EQ(install(), 2u);
    EXPECT_NE(traced().find("Success: Reboot needed.\n"), std::string::npos);
}

namespace {
// The hook is passed nothing but the component, so its call count and its answer travel through
// these two variables; each row sets both before the call.
int hook_calls = 0;
velkond::install_result hook_answer = 0;
velkond::install_result counting_hook(com::inetcfg_component*)
{
    ++hook_calls;
    return hook_answer;
}
}  // namespace

TEST_F(install_fixture, a_removal_runs_its_hook_once_and_keeps_a_component_the_hook_refuses)
{
    struct row {
        const char* what;
        bool installed;
        velkond::install_result answer, result;
        bool still_installed;
    };
    // The hook's refusal becomes the result, as in the third row: it answers 3, the removal
    // returns 3 and the component stays. In the first row the hook agrees but the search fails, so
    // the result is 1 and the component stays too.
    const row rows[] = {{"a failed search", true, 0, 1, true},
                        {"no component", false, 0, 0, false},
                        {"the hook needs a reboot", true, 3, 3, true},
                        {"the hook agrees", true, 0, 0, false}};
    put_package(false, false);
    for (const row& r : rows) {
        // Installs only if the row needs the component and none is bound; the last row uses the
        // one that the third row kept.
        if (r.installed && com::netcfg_installed_components().empty())
            ASSERT_EQ(install(), 0u);
        hook_calls = 0;
        hook_answer = r.answer;
        if (r.result == 1)   // a search that fails proves nothing: the removal fails
            com::netcfg_inject(com::netcfg_step::find, {com::e_fail});
        // The false selects removal.
        EXPECT_EQ(velkond::netcfg_component(com::guid_devclass_netservice, u"korvalune", false, counting_hook),
                  r.result) << r.what;
        // The hook runs exactly once in each row, even when the search fails.
        EXPECT_EQ(hook_calls, 1) << r.what;
        EXPECT_EQ(!com::netcfg_installed_components().empty(), r.still_installed) << r.what;
    }
}

TEST_F(install_fixture, an_uninstall_without_the_component_still_removes_the_service)
{
    put_package();
    ASSERT_EQ(install(), 0u);
    // Takes away the component alone, without a hook; the service and the published INF remain for
    // the uninstall to find.
    ASSERT_EQ(velkond::netcfg_component(com::guid_devclass_netservice, u"korvalune", false, nullptr), 0u);
    EXPECT_EQ(uninstall(), 0u);
    EXPECT_FALSE(key_exists(service_key));
    EXPECT_FALSE(fs::exists(root.path() / "c/Windows/inf/oem0.inf"));
}

TEST_F(install_fixture, the_filter_class_goes_from_the_list)
{
    struct row {
        std::vector<std::u16string> before, after;
    };
    // Names match whole and in any case: KORVALUNE and korvalune both go, while korvalune6 stays
    // because it only begins with the name. The order of the rest is kept.
    const row rows[] = {{{u"scheduler", u"KORVALUNE", u"encryption", u"korvalune"}, {u"scheduler", u"encryption"}},
                        {{u"scheduler", u"korvalune6"}, {u"scheduler", u"korvalune6"}}};
    for (const row& r : rows) {
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, u"SYSTEM\\CurrentControlSet\\Control\\Network", win::hkey_local_machine,
                                      win::reg_option_non_volatile, win::key_all_access));
        // Replaces the list left by the row before.
        cl::winreg_set_multi_sz(key, u"Filterclasses", r.before);
        velkond::network_filterclass_update(u"korvalune");
        std::vector<std::u16string> list;
        cl::winreg_query_multi_sz(key, u"Filterclasses", list);
        EXPECT_EQ(list, r.after);
    }
    EXPECT_EQ(count(traced(), "Removed filterclass 'korvalune'\n"), 2u);
}

TEST_F(install_fixture, an_old_driver_is_one_without_a_version_of_5_02)
{
    // The three checks build on each other: no folder in the registry, then a folder without the
    // driver file, then the file itself.
    EXPECT_EQ(is_old_korvalune_installed(0), 0) << "no install folder";
    set_string(u"Software\\Tumo\\Korvalune", u"install_dir", install_win);
    EXPECT_EQ(is_old_korvalune_installed(0), 1) << "no driver file with a version";
    // A program of this build carries the product version, 13.10.
    fs::create_directories(install_dir);
    // The running test program is copied under the driver's name because it carries a version
    // resource. put_package is not used here, so the target does not exist yet and the copy needs
    // no overwrite option.
    fs::copy_file("/proc/self/exe", install_dir / "korvalune6.sys");
    EXPECT_EQ(is_old_korvalune_installed(0), 0) << "a driver file of version 13.10";
}

}  // namespace install_test
