// sibling_products_test.cpp: Tumo's shaping switched off and on through a
// monitor window of another process (a test program answering the
// directory query with a chosen record), the option-line rules, and the
// mordat questions answered by the recorded message boxes.
#include "installer/system/sibling_products.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/machine/test_root.h"
#include "platform/win32/process/process.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/wait.h"

namespace {

namespace fs = std::filesystem;

// Tests the folder query, the tumo.ini edits, the option parser and the mordat questions inside a
// test machine root. This fixture copies a helper program into the Tumo folder; start_monitor
// launches it with arguments that choose its reply, and the destructor ends it, so no monitor
// outlives its test. The ini tests compare the whole file with the expected bytes, line ends
// included. The second fixture instead plants a registry value and a script of message box
// answers, then counts the boxes logged. The option parser is tested without any fixture.
class sibling_products : public ::testing::Test {
protected:
    sibling_products()
    {
        fs::create_directories(tumo_dir());
        fs::copy_file(TUMO_MONITOR, tumo_dir() / "tumomon.exe");
    }
    // The body runs before the members are destroyed, so the monitor has ended by the time root is
    // torn down.
    ~sibling_products() override { stop_monitor(); }

    fs::path tumo_dir() { return root.path() / "c" / "Program Files" / "Tumo"; }
    fs::path ini_path() { return tumo_dir() / "tumo.ini"; }
    // Binary mode keeps each "\r\n" as written. The temporary stream closes at the end of the
    // statement, so the file is complete before the code under test opens it.
    void write_ini(const std::string& text) { std::ofstream(ini_path(), std::ios::binary) << text; }
    std::string read_ini()
    {
        std::ifstream in(ini_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Starts the monitor with its reply and waits (at most 20 s) until its
    // window can be found.
    void start_monitor(const std::u16string& arguments)
    {
        const std::u16string line = u"\"C:\\Program Files\\Tumo\\tumomon.exe\" " + arguments;
        ASSERT_TRUE(win::create_process_w(nullptr, line.c_str(), nullptr, nullptr, false, 0, nullptr, nullptr, nullptr,
                                          &monitor));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Creating the process returns before the program has made its window, so the window has
        // to be polled for.
        while (!gui::find_window_w(u"TUMOMON!", nullptr) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(gui::find_window_w(u"TUMOMON!", nullptr), nullptr);
    }
    void stop_monitor()
    {
        // Makes a second call harmless: a test may stop the monitor itself, and the destructor
        // then finds no process.
        if (!monitor.process) return;
        // Asks the window to close first; the process is terminated only if it is still running
        // after 20 seconds.
        if (gui::hwnd w = gui::find_window_w(u"TUMOMON!", nullptr)) gui::post_message_w(w, gui::wm_close, 0, 0);
        if (win::wait_for_single_object(monitor.process, 20000) != win::wait_object_0)
            win::terminate_process(monitor.process, 1);
        win::close_handle(monitor.process);
        win::close_handle(monitor.thread);
        // Clears the closed handles so that the check at the top sees no process.
        monitor = {};
    }

    machine::test_root root;
    win::process_information monitor;
};

// The arguments are the path to report, the record size in bytes, and whether the marker is set
// (1) or not (0).
constexpr char16_t full_reply[] = u"\"C:\\Program Files\\Tumo\\Tumo.exe\" 260 1";

TEST_F(sibling_products, the_monitor_names_the_folder)
{
    start_monitor(full_reply);
    std::u16string dir;
    EXPECT_TRUE(setup::get_tumo_dir(dir));
    EXPECT_EQ(dir, u"C:\\Program Files\\Tumo\\");
    // The reply window is gone, its class free again.
    EXPECT_EQ(gui::find_window_w(u"KorvaluneCopyDataClass", nullptr), nullptr);
    // The second query succeeds only if the first one unregistered its window class, since
    // registering the same name twice fails.
    EXPECT_TRUE(setup::get_tumo_dir(dir));
}

TEST_F(sibling_products, an_incomplete_reply_or_none_changes_nothing)
{
    // "-x80=1" is a value that a successful switch would rewrite, so unchanged bytes show that
    // nothing was written.
    const std::string ini = "[Tumo]\r\nParam=-a -x80=1\r\n";
    write_ini(ini);
    std::u16string dir;
    EXPECT_FALSE(setup::get_tumo_dir(dir)) << "no monitor window";
    EXPECT_FALSE(setup::disable_tumo_traffic_shaping());
    for (const char16_t* reply : {u"\"C:\\Program Files\\Tumo\\Tumo.exe\" 259 1",   // short of the marker
                                  u"\"C:\\Program Files\\Tumo\\Tumo.exe\" 260 0",   // no marker
                                  u"Tumo.exe 260 1"}) {                            // no folder in the path
        start_monitor(reply);
        EXPECT_FALSE(setup::get_tumo_dir(dir)) << std::string(reply, reply + 20);
        EXPECT_FALSE(setup::disable_tumo_traffic_shaping());
        EXPECT_EQ(read_ini(), ini);
        // Ends this round's monitor, otherwise the next round could find the old window and get
        // the old reply.
        stop_monitor();
    }
}

TEST_F(sibling_products, a_path_without_its_nul_ends_before_the_marker)
{
    start_monitor(u"C:\\Tumo\\ 260 1 NONUL");
    std::u16string dir;
    EXPECT_TRUE(setup::get_tumo_dir(dir));
    EXPECT_EQ(dir, u"C:\\Tumo\\");
}

TEST_F(sibling_products, a_folder_without_tumo_ini_gets_none)
{
    start_monitor(full_reply);
    // The monitor does answer here, so the false comes from the missing file and not from the
    // folder query.
    EXPECT_FALSE(setup::disable_tumo_traffic_shaping());
    EXPECT_FALSE(setup::enable_tumo_traffic_shaping());
    EXPECT_FALSE(fs::exists(ini_path()));
}

TEST_F(sibling_products, shaping_is_switched_off_and_on_again)
{
    start_monitor(full_reply);
    struct row {
        const char* before;
        const char* after_disable;
        // Null where the step back on is not tested.
        const char* after_enable;
    } rows[] = {
        {"[Tumo]\r\nParam=-a -x80=1 -b\r\n[Line]\r\nctstxenabled=1\r\nctsrxenabled=1\r\n",
         "[Tumo]\r\nParam=-a -b -x80=0\r\n[Line]\r\nctstxenabled=0\r\nctsrxenabled=0\r\n",
         "[Tumo]\r\nParam=-a -b\r\n[Line]\r\nctstxenabled=1\r\nctsrxenabled=1\r\n"},
        // Already off: Param stays, the section keys still go to 0.
        {"[Tumo]\r\nParam=-x80=0\r\n[Line]\r\nctstxenabled=1\r\nctsrxenabled=1\r\n",
         "[Tumo]\r\nParam=-x80=0\r\n[Line]\r\nctstxenabled=0\r\nctsrxenabled=0\r\n", nullptr},
        // Param missing; a section with only the receiving key gets both; one
        // with neither is not touched.
        {"[Tumo]\r\n[Rx]\r\nctsrxenabled=1\r\n[Other]\r\nx=1\r\n",
         "[Tumo]\r\nParam= -x80=0\r\n[Rx]\r\nctsrxenabled=0\r\nctstxenabled=0\r\n[Other]\r\nx=1\r\n", nullptr},
    };
    for (const row& r : rows) {
        write_ini(r.before);
        EXPECT_TRUE(setup::disable_tumo_traffic_shaping()) << r.before;
        EXPECT_EQ(read_ini(), r.after_disable);
        if (!r.after_enable) continue;
        // Works on the file that the disable step left, so it checks the way back and not a fresh
        // file.
        EXPECT_TRUE(setup::enable_tumo_traffic_shaping());
        EXPECT_EQ(read_ini(), r.after_enable);
    }
}

TEST(option_line, an_option_counts_only_as_a_word_of_its_own)
{
    struct row {
        const char16_t* line;
        bool found;
        const char16_t* value;
    } rows[] = {
        {u"-a -x80=1 -b", true, u"1"},
        {u"-X80=7", true, u"7"},
        {u"-a -x80=", true, u""},
        {u"-a\t-x80=0", true, u"0"},
        {u"-a b-x80=1", false, u""},        // inside a longer word
        {u"-x80=abc -x80=2", true, u"2"},   // a letter after the option: the next one
        {u"", false, u""},
    };
    for (const row& r : rows) {
        // A start value that no row expects, so the row with an empty value shows that the parser
        // really cleared it.
        std::u16string value = u"unset";
        EXPECT_EQ(setup::cmdline_option_value(r.line, u"-x80=", value), r.found)
            << std::string(r.line, r.line + std::char_traits<char16_t>::length(r.line));
        if (r.found) EXPECT_EQ(value, r.value);
    }
}

class mordat : public ::testing::Test {
protected:
    // One answer a line, as the button's number: 6 is yes, 7 is no.
    void answers(const std::string& lines) { std::ofstream(root.path() / "message_box_script") << lines; }
    size_t boxes()
    {
        std::ifstream in(root.path() / "message_boxes.log");
        size_t n = 0;
        // Adds 1 for each line that begins with "box ". The log keeps growing during a test, so
        // the count covers all the calls so far.
        for (std::string line; std::getline(in, line);) n += line.rfind("box ", 0) == 0;
        return n;
    }
    void install()
    {
        ASSERT_TRUE(cl::winreg_write_string(nullptr, u"Software\\Tumo\\mordat", u"install_dir", u"C:\\mordat"));
    }
    machine::test_root root;
};

TEST_F(mordat, asked_only_when_installed_and_then_twice_at_most)
{
    // Both start as true to show that the call resets them even when it asks nothing.
    bool remove = true, password = true;
    EXPECT_TRUE(setup::detect_mordat(remove, password));
    EXPECT_FALSE(remove || password);
    EXPECT_EQ(boxes(), 0u);

    install();
    // A no to the removal ends the questions, hence one box and no password question.
    answers("7\n");
    EXPECT_TRUE(setup::detect_mordat(remove, password));
    EXPECT_FALSE(remove || password);
    EXPECT_EQ(boxes(), 1u);

    answers("6\n6\n");
    EXPECT_TRUE(setup::detect_mordat(remove, password));
    EXPECT_TRUE(remove && password);
    // The one box from before plus two now, as a yes brings up the second question.
    EXPECT_EQ(boxes(), 3u);

    // Declining the password must not take back the yes to the removal.
    answers("6\n7\n");
    EXPECT_TRUE(setup::detect_mordat(remove, password));
    EXPECT_TRUE(remove);
    EXPECT_FALSE(password);
}

}  // namespace
