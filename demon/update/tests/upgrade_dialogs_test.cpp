// upgrade_dialogs_test.cpp: the confirmation and progress windows driven by
// their buttons, the installer download against the loopback web service
// (complete, cancelled, refused, cut short, without a content length) and
// the start of the installer through the shell.
#include "demon/update/upgrade_dialogs.h"

#include "demon/update/tests/update_fixture.h"
#include "platform/gui/dialog.h"
#include "platform/gui/dialog_template.h"

namespace {

using update_test::utf8;
using update_test::web_origin;

// Runs demon::upgrade_dialogs from the confirmation window to the started installer, with a dialog
// driver in place of the user. After confirming, the versions document is read, the installer's
// name is formed from it and the file is fetched into the download folder; a complete file closes
// the main window and is opened through the shell. The driver callbacks have to be set before a
// window is shown, and they record titles, questions, the bar's position and the window's result.
// The download has its own thread, so wait_downloads() comes before its files and the close count
// are checked.
constexpr size_t installer_size = 10000;

// Keeps an upgrade to 13.11.10 and a downgrade to 13.9.2000 ready, so a test replaces only the
// answer it is about. The driver reads box_answer when a question comes up, so its value may
// change between two windows.
struct upgrade_dialogs : update_test::update_fixture {
    std::string installer = std::string(installer_size, 'x');
    // What the driven windows showed and how they ended.
    std::vector<std::u16string> titles, ended;
    std::vector<gui::dialog_box_question> questions;
    // The start values -1 here and -2 for progress_result match no value expected below, so a
    // progress window that never ended cannot pass for one that did.
    int32_t last_position = -1;
    intptr_t progress_result = -2;
    // The answer to message boxes: 7 is No, 6 is Yes.
    int32_t box_answer = 7;

    upgrade_dialogs()
    {
        write_welcome();
        // A repeating a to z instead of a single letter, so that a misplaced piece can show in the
        // content even when the length is right.
        for (size_t i = 0; i < installer.size(); ++i) installer[i] = char('a' + i % 26);
        // The release element names the target of an upgrade, the previous element that of a
        // downgrade. Version and build are joined by a dot, so 13.9 and 2000 lead to
        // korvalune-v13.9.2000.exe.
        serve_versions(version_element("release", "13.11", "10") + version_element("previous", "13.9", "2000"));
        web.set("/ml/release/korvalune-v13.11.10.exe", web_origin::reply(200, installer));
        web.set("/ml/release/korvalune-v13.9.2000.exe", web_origin::reply(200, installer));
    }

    // Confirms the first window; on the progress window calls on_progress
    // (when set) at each idle moment.
    void drive(std::function<void(gui::hwnd)> on_progress = {})
    {
        gui::dialog_driver_start(
            [this, on_progress](gui::hwnd d) {
                const std::u16string title = gui::dialog_title(d);
                // The callback comes again at each idle moment of a window, so a title is added
                // only when it differs from the last one.
                if (titles.empty() || titles.back() != title) titles.push_back(title);
                if (title == u"Korvalune Upgrade") gui::dialog_press(d, 773);
                if (title == u"Korvalune Downgrade") gui::dialog_press(d, 777);
                // Nothing is pressed in the progress window unless on_progress does it; without
                // one the window has to end by itself.
                if (title.find(u"Progress") != std::u16string::npos && on_progress) on_progress(d);
            },
            [this](const gui::dialog_box_question& q) {
                questions.push_back(q);
                return box_answer;
            },
            [this](gui::hwnd d, intptr_t result) {
                ended.push_back(gui::dialog_title(d));
                // The confirmation window ends through this callback too, and its result must not
                // overwrite that of the progress window.
                if (gui::dialog_title(d).find(u"Progress") == std::u16string::npos) return;
                last_position = gui::dialog_control_position(d, 776);
                progress_result = result;
            });
    }
    // A failed download leaves the progress window open until the user
    // cancels it (answered Yes) once the download thread has ended.
    void cancel_when_download_ended(demon::upgrade_dialogs& u)
    {
        box_answer = 6;
        // Waiting inside the callback holds the window until the download thread is done, so
        // Cancel is pressed after the failure and not during the download. u is held by reference
        // and must outlive the window.
        drive([&u](gui::hwnd d) {
            u.wait_downloads();
            gui::dialog_press(d, 774);
        });
    }
    std::filesystem::path download_dir() { return host(env.user_dir + u"download\\"); }
    std::vector<std::string> downloaded()
    {
        std::vector<std::string> names;
        // The folder need not exist when nothing was downloaded, and directory_iterator would
        // throw on a missing one.
        if (std::filesystem::exists(download_dir()))
            for (const auto& e : std::filesystem::directory_iterator(download_dir()))
                names.push_back(e.path().filename().string());
        return names;
    }
    std::string shell_log() { return read_file(root.path() / "shell_execute.log"); }
};

TEST_F(upgrade_dialogs, templates_carry_the_windows_layout)
{
    struct row {
        bool upgrade;
        const char* title;
        uint16_t confirm;
        const char* confirm_text;
        const char* decline_text;
    };
    for (const row& r : {row{true, "Korvalune Upgrade", 773, "Upgrade", "Not Now"},
                         row{false, "Korvalune Downgrade", 777, "Downgrade", "Cancel"}}) {
        cl::dlgbox_template t(0, 0);
        demon::build_confirm_template(t, r.upgrade, u"hello");
        size_t size = 0;
        const uint8_t* b = t.build(&size);
        // Reads the built bytes back, so the checks go by the finished template and not by the
        // calls that made it.
        auto layout = gui::read_dialog_template(b, size);
        ASSERT_TRUE(layout);
        EXPECT_EQ(utf8(layout->title), r.title);
        EXPECT_EQ(layout->style, 0x90C808C0u);
        EXPECT_EQ(layout->cx, 352);
        EXPECT_EQ(layout->cy, 251);
        ASSERT_EQ(layout->items.size(), 5u);
        EXPECT_EQ(layout->items[0].style, 0x50000003u);
        EXPECT_EQ(utf8(layout->items[0].title.text), "IDR_0MAIN");
        // The driver depends on these ids: 773 or 777 confirms, depending on the window, and 774
        // declines in both.
        EXPECT_EQ(layout->items[2].id, r.confirm);
        EXPECT_EQ(layout->items[2].style, 0x50010001u);
        EXPECT_EQ(utf8(layout->items[2].title.text), r.confirm_text);
        EXPECT_EQ(layout->items[3].id, 774);
        EXPECT_EQ(utf8(layout->items[3].title.text), r.decline_text);
        EXPECT_EQ(layout->items[4].style, 0x50B30884u);
        EXPECT_EQ(layout->items[4].class_name.ordinal, 0x81);
        // The welcome text passed in lands in the last item.
        EXPECT_EQ(utf8(layout->items[4].title.text), "hello");
    }
    cl::dlgbox_template t(0, 0);
    demon::build_progress_template(t, false);
    size_t size = 0;
    auto layout = gui::read_dialog_template(t.build(&size), size);
    ASSERT_TRUE(layout);
    EXPECT_EQ(utf8(layout->title), "Downgrade Progress");
    ASSERT_EQ(layout->items.size(), 3u);
    EXPECT_EQ(utf8(layout->items[0].title.text), "Downloading Downgrade...");
    EXPECT_EQ(utf8(layout->items[1].class_name.text), "msctls_progress32");
    // The id through which the driver reads the bar's position.
    EXPECT_EQ(layout->items[1].id, 776);
    EXPECT_TRUE(layout->items[1].title.is_ordinal);
}

TEST(download_percent, stays_within_0_to_100_for_any_size)
{
    // The largest uint64_t, near which a plain total * 100 would wrap around.
    constexpr uint64_t top = ~uint64_t(0);
    struct row {
        uint64_t total, length;
        uint32_t percent;
    };
    // Fractions are cut: 4096 of 10000 is 40.96 and gives 40. A length of 0 gives 0 rather than a
    // division by zero, and more bytes than announced stay at 100. top / 2 is slightly less than
    // half of the odd top, yet 50 is expected, so huge sizes need not be cut exactly; top - 1 must
    // still stop at 99, as 100 is kept for a length that was reached.
    for (const row& r : {row{0, 10000, 0}, row{4096, 10000, 40}, row{9999, 10000, 99}, row{10000, 10000, 100},
                         row{20000, 10000, 100}, row{5, 0, 0}, row{1, 3, 33}, row{top / 2, top, 50},
                         row{top - 1, top, 99}, row{top, top, 100}, row{uint64_t(1) << 40, uint64_t(1) << 41, 50}}) {
        EXPECT_EQ(demon::download_percent(r.total, r.length), r.percent) << r.total << " of " << r.length;
    }
}

TEST_F(upgrade_dialogs, a_confirmed_upgrade_downloads_closes_the_program_and_starts_the_installer)
{
    drive();
    demon::upgrade_dialogs u(env);
    // 1 tells that the user confirmed, not that an installer was started: the cancelled and failed
    // downloads below return it as well.
    EXPECT_EQ(u.show_upgrade_window(), 1);
    u.wait_downloads();
    ASSERT_EQ(ended.size(), 2u);
    // The progress window ends first, while the confirmation window it was opened from is still
    // waiting to end.
    EXPECT_EQ(utf8(ended[0]), "Upgrade Progress");
    EXPECT_EQ(utf8(ended[1]), "Korvalune Upgrade");
    // 1 stands for a finished download; a cancelled or failed one ends with 0.
    EXPECT_EQ(progress_result, 1);
    EXPECT_EQ(last_position, 100);
    const std::filesystem::path file = download_dir() / "korvalune-v13.11.10.exe";
    EXPECT_EQ(read_file(file), installer);
    EXPECT_EQ(downloaded().size(), 1u) << "no partial file is left";
    EXPECT_EQ(closes, 1);
    const std::string log = shell_log();
    // The shell gets the Windows path, not the host path used to read the file above. A downgrade
    // passes -downgrade in place of -update.
    EXPECT_NE(log.find("verb open file C:\\Users\\user\\AppData\\Roaming\\Korvalune\\download\\korvalune-v13.11.10.exe "
                       "parameters -update"),
              std::string::npos)
        << log;
    EXPECT_TRUE(questions.empty());
}

TEST_F(upgrade_dialogs, declining_runs_nothing)
{
    decline_dialogs();
    demon::upgrade_dialogs u(env);
    EXPECT_EQ(u.show_upgrade_window(), 0);
    EXPECT_EQ(u.show_downgrade_window(), 0);
    EXPECT_EQ(dialogs_seen.size(), 2u);
    // Even the versions document is not asked for before the user has confirmed.
    EXPECT_TRUE(web.paths().empty());
    EXPECT_EQ(closes, 0);
}

TEST_F(upgrade_dialogs, a_missing_or_empty_welcome_text_shows_no_window)
{
    decline_dialogs();
    // The fixture's constructor wrote both texts, so one is removed and the other emptied to cover
    // the two cases.
    std::filesystem::remove(host(env.install_dir + u"Welcome_text.txt"));
    write_file(host(env.install_dir + u"Downgrade_Welcome_Window_Text.txt"), "");
    demon::upgrade_dialogs u(env);
    EXPECT_EQ(u.show_upgrade_window(), 0);
    EXPECT_EQ(u.show_downgrade_window(), 0);
    EXPECT_TRUE(dialogs_seen.empty());
    EXPECT_NE(trace.find("Failed to read the Welcome_text.txt file.\n"), std::string::npos);
    EXPECT_NE(trace.find("Failed to read the Downgrade_Welcome_Window_Text.txt file.\n"), std::string::npos);
}

TEST_F(upgrade_dialogs, cancel_answered_no_goes_on_and_yes_ends_with_the_partial_file_deleted)
{
    web_origin::answer held = web_origin::reply(200, installer);
    // The answer is held after 4096 of 10000 bytes until release(), which leaves the bar at 40 and
    // the file partial while Cancel is pressed.
    held.hold_after = 4096;
    web.set("/ml/release/korvalune-v13.11.10.exe", held);
    bool pressed = false;
    demon::upgrade_dialogs u(env);
    auto press_once = [&](gui::hwnd d) {
        // Cancel is pressed once, and not before the bar has left 0, so that the download is
        // surely under way.
        if (pressed || gui::dialog_control_position(d, 776) == 0) return;
        pressed = true;
        gui::dialog_press(d, 774);
        // Released only after the press; earlier, the download could end before there was anything
        // to cancel.
        web.release();
    };

    // No: the download goes on and the installer starts.
    box_answer = 7;
    drive(press_once);
    EXPECT_EQ(u.show_upgrade_window(), 1);
    u.wait_downloads();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(utf8(questions[0].text), "Do you really want to cancel?");
    EXPECT_EQ(utf8(questions[0].caption), "Confirmation");
    EXPECT_EQ(questions[0].type, gui::mb_yesno);
    EXPECT_EQ(progress_result, 1);
    EXPECT_EQ(read_file(download_dir() / "korvalune-v13.11.10.exe"), installer);
    EXPECT_EQ(closes, 1);

    // Yes: the window ends, the partial file goes, nothing starts.
    std::filesystem::remove_all(download_dir());
    // The first service has been released by now, so a fresh one holds the answer back again.
    update_test::web_origin second;
    demon::update_origin_override() = second.origin();
    second.set("/ml/versions.xml", web_origin::reply(200, "<versions><korvalune>" +
                                                              version_element("release", "13.11", "10") +
                                                              version_element("previous", "13.9", "2000") +
                                                              "</korvalune></versions>"));
    second.set("/ml/release/korvalune-v13.11.10.exe", held);
    second.set("/ml/release/korvalune-v13.9.2000.exe", web_origin::reply(200, installer));
    pressed = false;
    box_answer = 6;
    // Unlike press_once, this leaves the answer held, so the window has to end while the download
    // is still unfinished.
    drive([&](gui::hwnd d) {
        if (pressed || gui::dialog_control_position(d, 776) == 0) return;
        pressed = true;
        gui::dialog_press(d, 774);
    });
    EXPECT_EQ(u.show_upgrade_window(), 1);
    EXPECT_EQ(progress_result, 0);
    // Lets the download thread go on to its end, after which the partial file must be gone.
    second.release();
    u.wait_downloads();
    EXPECT_TRUE(downloaded().empty());
    // Still the one close from the first part; the cancelled download added none.
    EXPECT_EQ(closes, 1);

    // The cancellation stays with that download: a downgrade after it runs
    // to its end.
    drive();
    // Uses the same u, where a cancellation remembered for the whole object would stop this
    // download as well.
    EXPECT_EQ(u.show_downgrade_window(), 1);
    u.wait_downloads();
    EXPECT_EQ(progress_result, 1);
    EXPECT_EQ(read_file(download_dir() / "korvalune-v13.9.2000.exe"), installer);
    EXPECT_NE(shell_log().find("korvalune-v13.9.2000.exe parameters -downgrade"), std::string::npos);
    EXPECT_EQ(closes, 2);
}

TEST_F(upgrade_dialogs, without_a_content_length_the_bar_stays_at_zero)
{
    web_origin::answer a = web_origin::reply(200, installer);
    // Without a declared length there is nothing to take a percentage of, so the bar ends at 0
    // although the whole file arrives and the result is 1.
    a.content_length = false;
    web.set("/ml/release/korvalune-v13.11.10.exe", a);
    drive();
    demon::upgrade_dialogs u(env);
    u.show_upgrade_window();
    u.wait_downloads();
    EXPECT_EQ(progress_result, 1);
    EXPECT_EQ(last_position, 0);
    EXPECT_EQ(read_file(download_dir() / "korvalune-v13.11.10.exe"), installer);
    EXPECT_EQ(closes, 1);
}

TEST_F(upgrade_dialogs, a_refused_or_short_download_starts_nothing_and_leaves_no_file)
{
    web_origin::answer short_body = web_origin::reply(200, installer.substr(0, 5000));
    // Announces 10000 bytes but sends 5000. The status is a normal 200, so only the comparison
    // with the declared length reveals the loss.
    short_body.declared = installer.size();
    struct row {
        const char* name;
        web_origin::answer answer;
    };
    // A redirect is refused like an error status and not followed, and an empty body fails
    // although its status is 200.
    for (const row& r : {row{"404", web_origin::reply(404, "not found")},
                         row{"302", web_origin::reply(302, "elsewhere")},
                         row{"cut short", short_body},
                         row{"empty", web_origin::reply(200, "")}}) {
        SCOPED_TRACE(r.name);
        web.set("/ml/release/korvalune-v13.11.10.exe", r.answer);
        demon::upgrade_dialogs u(env);
        cancel_when_download_ended(u);
        EXPECT_EQ(u.show_upgrade_window(), 1);
        // The window stayed open after the failure and ended through the driver's Cancel, hence 0.
        EXPECT_EQ(progress_result, 0);
        EXPECT_TRUE(downloaded().empty());
        EXPECT_EQ(closes, 0);
        EXPECT_EQ(shell_log(), "");
        EXPECT_NE(trace.find("Failed to download file. URL: " + utf8(web.origin()) +
                             "/ml/release/korvalune-v13.11.10.exe"),
                  std::string::npos);
    }
}

TEST_F(upgrade_dialogs, a_version_text_that_leads_out_of_the_folder_fetches_and_writes_nothing)
{
    // Put into the installer's name, this version text would make a path that climbs out of the
    // download folder.
    serve_versions("<release><x64 version=\"..\\..\\..\\Windows\" build=\"x\"/></release>");
    // An answer lies ready under the name composed from those parts, so a request for it would be
    // served and show up as a second path.
    web.set("/ml/release/korvalune-v..\\..\\..\\Windows.x.exe", web_origin::reply(200, installer));
    demon::upgrade_dialogs u(env);
    cancel_when_download_ended(u);
    u.show_upgrade_window();
    EXPECT_EQ(web.paths().size(), 1u) << "only the versions document";
    EXPECT_TRUE(downloaded().empty());
    EXPECT_EQ(shell_log(), "");
    EXPECT_NE(trace.find("Failed to download file. URL: "), std::string::npos);
}

TEST_F(upgrade_dialogs, an_empty_versions_response_is_an_error_box)
{
    web.set("/ml/versions.xml", web_origin::reply(200, ""));
    // No Cancel is needed here: unlike after a failed download, the progress window ends by itself
    // once the error box is answered.
    drive();
    demon::upgrade_dialogs u(env);
    EXPECT_EQ(u.show_upgrade_window(), 1);
    EXPECT_EQ(progress_result, 0);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(utf8(questions[0].text), "The response is empty");
    EXPECT_EQ(utf8(questions[0].caption), "Error");
    EXPECT_EQ(questions[0].type, gui::mb_ok);
    EXPECT_EQ(web.paths().size(), 1u);
}

TEST_F(upgrade_dialogs, an_unreadable_versions_document_asks_for_the_versionless_name)
{
    web.set("/ml/versions.xml", web_origin::reply(200, "<versions>"));
    demon::upgrade_dialogs u(env);
    cancel_when_download_ended(u);
    u.show_upgrade_window();
    const std::vector<std::string> asked = web.paths();
    // Stops the test if the second request is missing, because asked[1] is read next.
    ASSERT_EQ(asked.size(), 2u);
    // The document cannot be parsed, so version and build stay empty and the name shrinks to this.
    // The test set no answer for it, the download fails, and the window waits for the driver's
    // Cancel.
    EXPECT_EQ(asked[1], "/ml/release/korvalune-v.exe");
    EXPECT_TRUE(downloaded().empty());
}

}  // namespace
