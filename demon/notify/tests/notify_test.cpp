// notify_test.cpp: the toast document as shown (escaped texts, the launch
// address), a click on the toast, the activator reached through its class
// object, the per-user registration with its Start-menu shortcut (also
// when the old one cannot be deleted), and icon loading with its retries.
#include "demon/notify/notify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/registry/winreg_key.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/tests/icon_fixtures.h"
#include "platform/machine/path_map.h"
#include "platform/machine/test_root.h"
#include "platform/shell/shell_link.h"
#include "platform/toast/toast.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/process/environment.h"

namespace {

// Ends in a backslash because toast_document_text appends the image name directly.
constexpr std::u16string_view data_dir = u"C:\\ProgramData\\Tumo\\Korvalune\\";

// The sink writes into trace, so trace is declared first and outlives it. COM is initialized for
// each test because the shortcut and the activator are created through it.
struct notify : ::testing::Test {
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};
    notify()
    {
        cl::tracer_add(&cl::msg_tracer, &sink);
        com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    }
    ~notify() override
    {
        com::co_uninitialize();
        // The sink must be taken out before it is destroyed, or the tracer would keep a pointer to
        // a dead object.
        cl::tracer_remove(&cl::msg_tracer, &sink);
    }
    // A file that does not exist reads as an empty string, so a missing log shows up as a failed
    // comparison.
    std::string read(const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The code under test uses Windows paths; the test needs the host's path to the same file for
    // std::filesystem and streams.
    std::filesystem::path host(std::u16string_view path)
    {
        std::filesystem::path out;
        machine::map_path(path, out);
        return out;
    }
};

TEST_F(notify, the_document_escapes_its_texts_and_the_launch_address)
{
    // The first row holds a complete log line with the application id, the second just the two
    // text elements, which is why the log is searched and not compared.
    struct row {
        std::u16string title, text, launch;
        std::string shown;
    } rows[] = {
        {u"Korvalune v13.10", u"x", u"http://h/a?b=1&c=2",
         "toast tumo.Korvalune.status.window <toast activationtype=\"protocol\" launch=\"http://h/a?b=1&amp;c=2\">"
         "<visual><binding template=\"ToastImageAndText03\"><image id=\"1\" "
         "src=\"file:///C:\\ProgramData\\Tumo\\Korvalune\\korvalune.png\" alt=\"Korvalune Logo\"/>"
         "<text id=\"1\">Korvalune v13.10</text><text id=\"2\">x</text></binding></visual></toast>\n"},
        {u"Tom & Jerry v1.0", u"1 < 2 \"q\"", u"", "<text id=\"1\">Tom &amp; Jerry v1.0</text><text id=\"2\">1 &lt; 2 &quot;q&quot;</text>"},
    };
    for (const row& r : rows) {
        // Removed before each row so that a match cannot come from the toast of the row before.
        std::filesystem::remove(root.path() / "toasts.log");
        demon::display_toast(r.title, r.text, {}, r.launch, data_dir);
        const std::string log = read(root.path() / "toasts.log");
        EXPECT_NE(log.find(r.shown), std::string::npos) << log;
    }
    EXPECT_EQ(trace.find("display_toast error"), std::string::npos) << trace;
}

TEST_F(notify, a_click_on_the_toast_runs_its_callback)
{
    int clicks = 0;
    // The callback holds clicks by reference, so this toast must be activated within the test.
    demon::display_toast(u"t", u"x", [&] { ++clicks; }, u"http://h/", data_dir);
    std::shared_ptr<wrt::toast_notification> toast = wrt::last_shown_toast();
    ASSERT_TRUE(toast);
    toast->dismiss(wrt::toast_dismissal_user_canceled);
    toast->fail(com::e_fail);
    // Dismissal and failure reach their own handlers, which leave the callback alone.
    EXPECT_EQ(clicks, 0);
    toast->activate(u"");
    EXPECT_EQ(clicks, 1);
    // No callback: a click changes nothing.
    demon::display_toast(u"t", u"x", {}, u"http://h/", data_dir);
    wrt::last_shown_toast()->activate(u"");
    EXPECT_EQ(clicks, 1);
}

// The registration as a whole is seen from the installed program (the
// tray program's process tests); here the shortcut's own answers.
TEST_F(notify, the_shortcut_needs_appdata_a_program_file_and_a_deletable_old_one)
{
    const std::u16string appdata = u"C:\\Users\\t\\AppData\\Roaming";
    const std::u16string link = appdata + std::u16string(demon::start_menu_link);
    // The folder has to exist before the old shortcut can be written into it further down.
    std::filesystem::create_directories(host(link).parent_path());
    // Null removes the variable, which is the case of no APPDATA at all.
    EXPECT_TRUE(win::set_environment_variable_w(u"APPDATA", nullptr));
    EXPECT_EQ(demon::install_start_menu_shortcut(), com::e_invalidarg);
    // 250 characters pass the check on the variable itself; with the 52 of the link the path has
    // 302 and fails the second check.
    ASSERT_TRUE(win::set_environment_variable_w(u"APPDATA", std::u16string(250, u'x').c_str()));
    EXPECT_EQ(demon::install_start_menu_shortcut(), com::e_invalidarg);
    ASSERT_TRUE(win::set_environment_variable_w(u"APPDATA", appdata.c_str()));
    // A test program lies outside the machine root: no file of its own.
    EXPECT_EQ(demon::install_start_menu_shortcut(), com::e_fail);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the permissions change.
    std::ofstream(host(link)) << "old";
    // Read-only makes the deletion fail. The answer is then s_false and not e_fail, because the
    // function returns before it asks for the program's file.
    std::filesystem::permissions(host(link), std::filesystem::perms::owner_read);
    EXPECT_EQ(demon::install_start_menu_shortcut(), com::s_false);
    EXPECT_EQ(read(host(link)), "old");
    // Gives the file back its permissions so that it can be deleted again.
    std::filesystem::permissions(host(link), std::filesystem::perms::owner_all);
    // The environment belongs to the whole process, so the variable is cleared for the tests that
    // follow.
    win::set_environment_variable_w(u"APPDATA", nullptr);
}

TEST_F(notify, the_activator_opens_only_web_addresses_in_lower_case)
{
    // The returned status is not looked at; creating the object on the next lines shows that the
    // class is registered.
    demon::register_activator();
    wrt::inotification_activation_callback* activator = nullptr;
    ASSERT_EQ(com::co_create_instance(demon::toast_activator_clsid, nullptr, com::clsctx_inproc_server,
                                      wrt::iid_inotification_activation_callback, reinterpret_cast<void**>(&activator)),
              com::s_ok);
    for (const char16_t* args : {u"https://h", u"HTTPS://h", u"ftp://h", u"http:/", u"", u"http://a"})
        EXPECT_EQ(activator->activate(demon::toast_app_id.data(), args, nullptr, 0), com::s_ok);
    // Null arguments must be taken like empty ones.
    EXPECT_EQ(activator->activate(demon::toast_app_id.data(), nullptr, nullptr, 0), com::s_ok);
    // Gives back the reference that co_create_instance handed out.
    activator->release();
    // No default browser here: the shell opens the two web addresses.
    EXPECT_EQ(read(root.path() / "shell_execute.log"),
              "verb open file https://h parameters  directory  show 1 answer 0\n"
              "verb open file http://a parameters  directory  show 1 answer 0\n");
}

TEST_F(notify, icons_load_from_files_and_retry_the_resource_three_times)
{
    // Without this the three failed attempts below would sleep 2000 ms each. The variable is
    // global, so the last line of the test puts the value back.
    demon::load_icon_retry_ms = 0;
    icon_test::image im;
    im.side = 32;
    im.colour = [](uint32_t, uint32_t) { return 0xFF00FF00u; };
    im.transparent = [](uint32_t, uint32_t) { return false; };
    std::filesystem::create_directories(host(u"C:\\K"));
    // Written in binary so that the icon's bytes reach the disk unchanged.
    std::ofstream(host(u"C:\\K\\varo.ico"), std::ios::binary) << icon_test::ico_file({im});

    // Both sizes load from the same 32-pixel image. Retry is on, yet the trace stays empty because
    // the first attempt succeeds.
    for (bool small : {false, true}) {
        gui::hicon icon = demon::load_icon(u"C:\\K\\varo.ico", true, small, true);
        ASSERT_NE(icon, nullptr);
        EXPECT_TRUE(gui::destroy_icon(icon));
    }
    // Without retry a failure returns at once and leaves no trace, which the next check confirms.
    EXPECT_EQ(demon::load_icon(u"C:\\K\\missing.ico", true, true, false), nullptr);
    EXPECT_EQ(trace, "");
    EXPECT_EQ(demon::load_icon(u"IDR_0MAIN", false, false, true), nullptr);
    // One line per attempt: the third failure is traced as well, before load_icon gives up.
    EXPECT_EQ(trace, "load_icon(IDR_0MAIN) error 1812\nload_icon(IDR_0MAIN) error 1812\n"
                     "load_icon(IDR_0MAIN) error 1812\n");
    demon::load_icon_retry_ms = 2000;
}

}  // namespace
