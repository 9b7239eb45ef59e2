// directory_page_test.cpp: the installation-directory page on the headless
// sheet over drives the machine root describes: setup's own folder, a drive
// that is not fixed, too little free space for the package on 4096-byte
// clusters, the recommendation of the Windows drive, and the folder browser
// answered by the script; and the helpers drive_root and dir_size.
#include "installer/wizard/directory_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/tests/scoped_texts.h"
#include "installer/wizard/install_wizard.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"

namespace {

using gui::wizard_action;
namespace fs = std::filesystem;

// Runs the directory page on a headless sheet over a made-up machine whose drives are folders
// under a temporary root. A test fills a wizard_data, mostly after writing a drive list with
// drives(), and calls show(), which builds a fresh wizard, plays the script framed by idle steps
// and ended by Cancel, and hands back the opening snapshot. What the page did later is read from
// transcript, from trace and from the same wizard_data, which receives the chosen folder. The
// settings and the message tracer are process-wide, so the destructor restores the first and
// detaches the sink from the second.
struct directory_page : ::testing::Test {
    machine::test_root root;
    scoped_texts texts{"instdir_info", "instdir_change", "instdir_src_dst", "instdir_header", "instdir_subheader"};
    // Copied before the constructor body changes program_dir, because member initialisers run
    // first; the destructor writes this copy back.
    setup::install_settings saved = setup::settings();
    std::string trace;
    cl::string_trace sink{&trace};
    std::u16string finish_text;
    gui::wizard_transcript transcript;

    directory_page()
    {
        // Setup's folder: 100 files of one byte.
        fs::create_directories(root.path() / "c" / "pkg");
        // A one-byte file takes up a whole cluster, so on 4096-byte clusters the folder needs 100
        // × 4096 = 409600 bytes, although it holds 100 bytes of data.
        for (int i = 0; i < 100; ++i) std::ofstream(root.path() / "c" / "pkg" / ("f" + std::to_string(i))) << "x";
        fs::create_directories(root.path() / "d" / "Target");
        fs::create_directories(root.path() / "e" / "Share");
        setup::settings().program_dir = u"C:\\pkg\\";
        texts.set("instdir_drivetype", u"not fixed: %?");
        texts.set("instdir_space", u"need %?, have %?");
        texts.set("instdir_system_recommended", u"better on %?");
        texts.set("product", u"Korvalune");
        cl::tracer_add(&cl::msg_tracer, &sink);
    }
    ~directory_page() override
    {
        cl::tracer_remove(&cl::msg_tracer, &sink);
        setup::settings() = saved;
    }
    // The temporary stream closes at the end of the statement, so the list is complete on disk
    // before show() runs; a second call would replace it.
    void drives(const std::string& lines) { std::ofstream(root.path() / "drives") << lines; }
    // The page for the folder: what it shows first, then the script.
    gui::page_snapshot show(setup::wizard_data& data, std::vector<wizard_action> script = {})
    {
        setup::wizard_sheet wizard{u"Setup", nullptr, nullptr};
        cl::proppage_template t;
        EXPECT_TRUE(setup::add_directory_page(wizard, u"Install Korvalune", data, t));
        wizard.add_finish_page(u"Done", nullptr, nullptr, u"F", u"S", &finish_text, u"R", nullptr, nullptr, nullptr,
                               nullptr, nullptr);
        // The idle step in front makes the first snapshot show the page as it opened, before any
        // action of the script.
        script.insert(script.begin(), wizard_action::tick(0));
        script.push_back(wizard_action::tick(0));
        script.push_back(wizard_action::press(gui::id_cancel));
        gui::wizard_driver_start(std::move(script), {});
        EXPECT_EQ(wizard.run(), 0);
        transcript = gui::wizard_driver_finish();
        return transcript.steps.front();
    }
};

TEST_F(directory_page, each_folder_gets_its_status)
{
    drives("c cluster=4096\nd cluster=4096 free=100000\ne type=remote\n");
    struct row {
        const char16_t* dir;
        const char16_t* status;   // null: none shown
        bool next;
        const char* log;
    };
    // The first row differs from program_dir in case and in the trailing backslash and is still
    // taken for the same folder. In the third, 409600 bytes needed against 100000 free refuse the
    // drive; the log gives both as 1 mbytes, since it rounds these amounts up. A null log is not
    // compared.
    const row rows[] = {
        {u"C:\\PKG", u"instdir_src_dst", false, ""},
        {u"E:\\Share", u"not fixed: Korvalune", false, "Selected directory E:\\Share is not on a fixed drive.\n"},
        {u"D:\\Target", u"need 409600, have 100000", false,
         "1 mbytes available in selected installation directory D:\\Target (1 mbytes required).\n"},
        {u"C:\\Program Files", nullptr, true, nullptr},
    };
    for (const row& r : rows) {
        // The sink appends, so the lines of the row before must go for the exact comparison.
        trace.clear();
        setup::wizard_data data;
        data.install_dir = r.dir;
        const gui::page_snapshot s = show(data);
        EXPECT_EQ(s.control(768)->text, r.dir);
        EXPECT_EQ(s.next, r.next) << trace;
        EXPECT_TRUE(s.back);
        EXPECT_EQ(s.control(771)->visible, r.status != nullptr);
        if (r.status) EXPECT_EQ(s.control(771)->text, r.status);
        EXPECT_EQ(s.control(770)->visible, r.status != nullptr);
        if (r.log) EXPECT_EQ(trace, r.log);
        EXPECT_EQ(data.current_page, 5);
    }
}

TEST_F(directory_page, a_second_fixed_drive_is_not_recommended_but_allowed)
{
    drives("d free=1000000000000\n");
    setup::wizard_data data;
    data.install_dir = u"D:\\Target";
    const gui::page_snapshot s = show(data);
    EXPECT_TRUE(s.next);
    EXPECT_TRUE(s.control(771)->visible);
    EXPECT_EQ(s.control(771)->text, u"better on C:");
    // The two literals join with two spaces before "or"; that spacing belongs to the text searched
    // for.
    EXPECT_NE(trace.find("Installation directory D:\\Target is not recommended: should be either the old directory "
                         " or a directory on the drive of the Windows directory C:\\Windows\\.\n"),
              std::string::npos)
        << trace;
    // Beside an earlier installation it is fine.
    data.existing_dir = u"D:\\Old\\";
    // An earlier installation on D: lifts the recommendation for the same target folder.
    EXPECT_FALSE(show(data).control(771)->visible);
}

TEST_F(directory_page, the_folder_browser_chooses_or_is_cancelled)
{
    drives("d free=1000000000000\n");
    setup::wizard_data data;
    data.install_dir = u"C:\\Program Files\\Korvalune";
    // Sets the last beep to 0, so that the check after the cancelled browse proves that the page
    // made no sound.
    gui::message_beep(0);
    show(data, {wizard_action::browse(769, u"")});
    EXPECT_EQ(data.install_dir, u"C:\\Program Files\\Korvalune") << "cancelled";
    ASSERT_EQ(transcript.browser_titles.size(), 1u);
    EXPECT_EQ(transcript.browser_titles[0], u"Install Korvalune");
    EXPECT_EQ(gui::last_message_beep(), 0u);

    show(data, {wizard_action::browse(769, u"D:\\Target")});
    EXPECT_EQ(data.install_dir, u"D:\\Target");
    const gui::page_snapshot& after = transcript.steps.back();
    EXPECT_EQ(after.control(768)->text, u"D:\\Target");
    EXPECT_EQ(after.control(771)->text, u"better on C:");
    EXPECT_TRUE(after.next);
    EXPECT_EQ(gui::last_message_beep(), gui::mb_iconwarning);

    // Setup's own folder is refused with the error sound and Next goes off, whereas the unfavoured
    // drive above gave a warning sound and left Next on.
    show(data, {wizard_action::browse(769, u"C:\\pkg\\")});
    EXPECT_EQ(data.install_dir, u"C:\\pkg\\") << "kept although refused";
    EXPECT_FALSE(transcript.steps.back().next);
    EXPECT_EQ(gui::last_message_beep(), gui::mb_iconerror);
}

TEST_F(directory_page, without_the_pages_before_only_next_can_be_shown)
{
    setup::settings().skip_inst_welcome = setup::settings().skip_inst_license = true;
    setup::wizard_data data;
    // Setup's own folder takes Next away, and the two skipped pages take Back away.
    data.install_dir = u"C:\\pkg";
    const gui::page_snapshot s = show(data);
    EXPECT_FALSE(s.back);
    EXPECT_FALSE(s.next);
}

TEST_F(directory_page, drive_roots_and_folder_sizes)
{
    EXPECT_EQ(setup::drive_root(u"D:\\x\\y"), u"D:\\");
    EXPECT_EQ(setup::drive_root(u"d:"), u"d:\\");
    EXPECT_EQ(setup::drive_root(u"\\\\server\\share"), u"\\\\server\\share\\");
    EXPECT_EQ(setup::drive_root(u"x"), u"");
    fs::create_directories(root.path() / "c" / "sized" / "sub");
    // With 4096-byte clusters, 4097 bytes fill two, the empty file none and sub/b one: 3 with
    // subfolders, 2 without.
    std::ofstream(root.path() / "c" / "sized" / "a") << std::string(4097, 'a');
    std::ofstream(root.path() / "c" / "sized" / "empty");
    std::ofstream(root.path() / "c" / "sized" / "sub" / "b") << "b";
    EXPECT_EQ(setup::dir_size(u"C:\\sized", 4096, true), 3u * 4096);
    EXPECT_EQ(setup::dir_size(u"C:\\sized\\", 4096, false), 2u * 4096);
    EXPECT_EQ(setup::dir_size(u"C:\\missing", 4096, true), 0u);
}

}  // namespace
