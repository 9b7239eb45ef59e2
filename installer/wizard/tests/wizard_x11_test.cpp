// wizard_x11_test.cpp: setup's wizards on a real X server with the shipped
// language texts and licence, looked at in the pixels the server shows:
// every page's texts whole (nothing cut at a control's edge, nothing left
// out), the licence line by line, the agreement's check box marked after a
// click, the folder browser behind "Change..." used with the mouse, and the
// confirm-delete page's paths with their check boxes, ticked by a click.
// The suite needs a process of its own (CTest gives one), since the display
// is chosen when the process first uses a window.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/lang/ml.h"
#include "common/window/tests/xvfb_server.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/confirm_delete_page.h"
#include "installer/wizard/install_wizard.h"
#include "installer/wizard/option_pages.h"
#include "installer/wizard/tests/quick_install.h"
#include "installer/wizard/uninstall_wizard.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/dialog_driver.h"
#include "platform/gui/display.h"
#include "platform/gui/folder_browser.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/tests/list_view_texts.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"

namespace {

namespace fs = std::filesystem;
using gui::wizard_action;

// What the server shows of a window's rectangle.
struct picture {
    int32_t w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int32_t x, int32_t y) const { return px[size_t(y * w + x)]; }
};

picture on_screen(const window_test::x11_client& c, gui::hwnd window)
{
    picture p;
    gui::rect r;
    if (!gui::get_window_rect(window, &r)) return p;
    xcb_get_image_reply_t* shot = xcb_get_image_reply(
        c.x,
        xcb_get_image(c.x, XCB_IMAGE_FORMAT_Z_PIXMAP, c.root, int16_t(r.left), int16_t(r.top),
                      uint16_t(gui::rect_width(r)), uint16_t(gui::rect_height(r)), ~0u),
        nullptr);
    if (!shot) return p;
    const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(shot));
    p.w = gui::rect_width(r);
    p.h = gui::rect_height(r);
    if (xcb_get_image_data_length(shot) == p.w * p.h * 4) p.px.assign(data, data + size_t(p.w * p.h));
    else p.w = p.h = 0;
    free(shot);
    return p;
}

// Ink: a pixel clearly darker than the dialogs' light face.
bool ink(uint32_t p)
{
    const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return (299 * r + 587 * g + 114 * b) / 1000 < 180;
}

int32_t ink_in(const picture& p, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    int32_t n = 0;
    for (int32_t y = std::max(0, top); y < std::min(p.h, bottom); ++y)
        for (int32_t x = std::max(0, left); x < std::min(p.w, right); ++x) n += ink(p.at(x, y));
    return n;
}

// The ink a text makes in one line on a free surface, in the dialog font
// (11-pixel sans, black on the dialogs' face).
int32_t free_ink(const std::u16string& text)
{
    std::string utf8;
    for (char16_t c : text) utf8 += c < 0x80 ? char(c) : '?';
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4000, 40);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0xF0 / 255.0, 0xF0 / 255.0, 0xF0 / 255.0);
    cairo_paint(cr);
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 2, 20);
    cairo_show_text(cr, utf8.c_str());
    cairo_surface_flush(s);
    int32_t n = 0;
    const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
    for (int32_t i = 0; i < 4000 * 40; ++i) n += ink(px[i]);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return n;
}

std::u16string without_link_marks(std::u16string text)
{
    for (const char16_t* mark : {u"<a>", u"</a>"})
        for (size_t at; (at = text.find(mark)) != std::u16string::npos;)
            text.erase(at, std::u16string_view(mark).size());
    return text;
}

std::string narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}

// A text shown whole in an area of the picture (right and bottom
// exclusive): its ink inside, none in the area's last column or row (where
// a glyph cut at the edge would leave some), and about as much of it as the
// text makes alone (less where a piece is left out or covered, more where
// line ends are drawn as glyphs).
void expect_whole(const picture& p, const std::u16string& text, gui::rect area, bool compare_amount,
                  const std::string& what)
{
    const int32_t total = ink_in(p, area.left, area.top, area.right, area.bottom);
    EXPECT_GT(total, 0) << what << " shows nothing";
    EXPECT_EQ(ink_in(p, area.right - 1, area.top, area.right, area.bottom), 0) << what << " is cut at the right";
    EXPECT_EQ(ink_in(p, area.left, area.bottom - 1, area.right, area.bottom), 0) << what << " is cut at the bottom";
    if (!compare_amount) return;
    const int32_t expected = free_ink(text);
    EXPECT_GE(total, expected * 85 / 100) << what << ": part of the text is missing";
    EXPECT_LE(total, expected * 115 / 100) << what << ": more than the text is drawn";
}

// The bands of rows with ink between left and right, top to bottom.
std::vector<std::pair<int32_t, int32_t>> ink_bands(const picture& p, int32_t left, int32_t right, int32_t top,
                                                   int32_t bottom)
{
    std::vector<std::pair<int32_t, int32_t>> bands;
    bool in_band = false;
    for (int32_t y = top; y < bottom; ++y) {
        const bool inked = ink_in(p, left, y, right, y + 1) > 0;
        if (inked && !in_band) bands.push_back({y, y});
        if (inked) bands.back().second = y;
        in_band = inked;
    }
    return bands;
}

std::string class_of(gui::hwnd w)
{
    char name[64] = {};
    gui::get_class_name_a(w, name, sizeof name);
    return name;
}

// The wizard's sheet.
gui::hwnd sheet_window() { return gui::find_window_a("#32770_wizard", nullptr); }

std::vector<gui::hwnd> visible_children(gui::hwnd parent)
{
    std::vector<gui::hwnd> out;
    for (gui::hwnd c = gui::find_window_ex_a(parent, nullptr, nullptr, nullptr); c;
         c = gui::find_window_ex_a(parent, c, nullptr, nullptr))
        if (gui::is_window_visible(c)) out.push_back(c);
    return out;
}

class wizard_x11 : public window_test::x11_fixture<::testing::Test> {
protected:
    void SetUp() override
    {
        window_test::x11_fixture<::testing::Test>::SetUp();
        if (IsSkipped()) return;
        // The package's language file and licence, as setup reads them.
        fs::create_directories(root.path() / "c" / "pkg");
        for (const char* name : {"setupml.txt", "license.txt"})
            fs::copy_file(fs::path(PACKAGE_SOURCES) / name, root.path() / "c" / "pkg" / name);
        ASSERT_TRUE(cl::ml.load_file(u"C:\\pkg\\setupml.txt", {0x409}, nullptr, false));
        languages.languages.push_back({u"English", {0x409}, 0});
        data.language = 0x409;
        setup::install_settings& s = setup::settings();
        s.internal_version = u"13.10";
        s.program_dir = u"C:\\pkg\\";
        s.licensefile = u"C:\\pkg\\license.txt";
        s.logfile = u"korvalune_setup.log";
        s.product = s.registry_product = u"Korvalune";
        s.daemon_wnd_class = u"KORVALUNE CLASS";
        s.skip_restore_point = false;
        s.metadata_checkbox = true;
        s.cancel_event_name = u"wizard_x11_test_cancel_event";
    }
    void TearDown() override
    {
        setup::end_work_thread(context);
        gui::dialog_driver_finish();
        setup::settings() = saved;
    }

    // A control's texts shown whole, by its kind; a list view's rows each
    // with its check box and text. The parts of it that controls above it
    // cover are left out: what they show is not this control's.
    void check_control(gui::hwnd control, const std::vector<gui::hwnd>& above, const std::string& where)
    {
        const std::string cls = class_of(control);
        const uint32_t style = uint32_t(gui::get_window_long_ptr_w(control, gui::gwl_style));
        const std::u16string text = gui::window_text(control);
        const std::string what = where + " " + cls + " \"" + narrow(text) + "\"";
        gui::rect own;
        gui::get_window_rect(control, &own);
        // An empty picture static, and a text the language file lacks (the
        // language file's own test finds those), show nothing to judge.
        if (gui::rect_width(own) <= 0 || gui::rect_height(own) <= 0 || text.rfind(u"*** ml: ", 0) == 0) return;
        picture p = on_screen(client, control);
        ASSERT_GT(p.w, 0) << what;
        for (gui::hwnd other : above) {
            gui::rect r;
            if (!gui::get_window_rect(other, &r)) continue;
            for (int32_t y = std::max(r.top, own.top); y < std::min(r.bottom, own.bottom); ++y)
                for (int32_t x = std::max(r.left, own.left); x < std::min(r.right, own.right); ++x)
                    p.px[size_t((y - own.top) * p.w + (x - own.left))] = 0xF0F0F0;
        }
        const bool own_font = gui::send_message_w(control, gui::wm_getfont, 0, 0) != 0;
        const bool enabled = gui::is_window_enabled(control);
        if (cls == "SysListView32") {
            check_rows(control, p, what);
            return;
        }
        if (text.empty() || cls == "ComboBox") return;
        if (cls == "Static") {
            if ((style & gui::ss_typemask) == gui::ss_icon || (style & gui::ss_typemask) == gui::ss_bitmap) return;
            expect_whole(p, text, {0, 0, p.w, p.h}, !own_font && enabled, what);
        } else if (cls == "SysLink") {
            expect_whole(p, without_link_marks(text), {0, 0, p.w, p.h}, false, what);
        } else if (cls == "Edit" && (style & 0x4)) {
            check_lines(p, text, what);
        } else if (cls == "Edit") {
            expect_whole(p, text, {2, 2, p.w - 2, p.h - 2}, true, what);
        } else if (cls == "Button" && (style & gui::bs_typemask) == gui::bs_autocheckbox) {
            // The label right of the box.
            expect_whole(p, text, {18, 0, p.w, p.h}, enabled, what);
        } else if (cls == "Button") {
            // A whole frame, and the label in its middle.
            for (int32_t x : {0, p.w - 1}) EXPECT_GE(ink_in(p, x, 0, x + 1, p.h), p.h - 2) << what << ": frame";
            for (int32_t y : {0, p.h - 1}) EXPECT_GE(ink_in(p, 0, y, p.w, y + 1), p.w - 2) << what << ": frame";
            int32_t first = p.w, last = -1;
            for (int32_t x = 2; x < p.w - 2; ++x)
                if (ink_in(p, x, 2, x + 1, p.h - 2)) first = std::min(first, x), last = std::max(last, x);
            ASSERT_GE(last, first) << what << " has no label";
            EXPECT_LE(std::abs((first - 2) - (p.w - 3 - last)), 2) << what << ": the label is not centred";
            if (enabled) expect_whole(p, text, {2, 2, p.w - 2, p.h - 2}, true, what);
        }
    }

    // A multi-line edit: one band of ink for each line that has text, the
    // lines all inside, about the ink of the lines' texts.
    void check_lines(const picture& p, const std::u16string& text, const std::string& what)
    {
        std::vector<std::u16string> lines;
        for (size_t start = 0; start <= text.size();) {
            const size_t end = std::min(text.find(u"\r\n", start), text.size());
            if (end > start) lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        EXPECT_EQ(ink_bands(p, 2, p.w - 2, 2, p.h - 2).size(), lines.size()) << what << ": a band for each line";
        int32_t expected = 0;
        for (const std::u16string& line : lines) expected += free_ink(line);
        const int32_t total = ink_in(p, 2, 2, p.w - 2, p.h - 2);
        EXPECT_GE(total, expected * 85 / 100) << what;
        EXPECT_LE(total, expected * 115 / 100) << what << ": more than the lines' texts is drawn";
        EXPECT_EQ(ink_in(p, p.w - 3, 2, p.w - 2, p.h - 2), 0) << what << " is cut at the right";
    }

    // A list view: a band for each row, each with its check box's frame at
    // its left and its text after it.
    void check_rows(gui::hwnd list, const picture& p, const std::string& what)
    {
        const intptr_t count = gui::send_message_w(list, gui::lvm_getitemcount, 0, 0);
        const auto bands = ink_bands(p, 2, p.w - 2, 2, p.h - 2);
        ASSERT_EQ(intptr_t(bands.size()), count) << what << ": a band for each row";
        for (size_t i = 0; i < bands.size(); ++i) {
            EXPECT_GE(ink_in(p, 4, bands[i].first, 5, bands[i].second + 1), 11) << what << ": row " << i << "'s box";
            EXPECT_GT(ink_in(p, 24, bands[i].first, p.w - 2, bands[i].second + 1), 20) << what << ": row " << i;
        }
        rows = bands;
    }

    // Every text of the sheet and its visible page whole, and the server
    // showing the sheet as the window layer drew it.
    void look(const std::string& where)
    {
        const gui::hwnd sheet = sheet_window();
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(gui::display_sync(10000));
        EXPECT_EQ(window_test::differing_pixels(client.x, client.root, sheet), 0) << where;
        // Siblings come newest first, which is the order they lie on top.
        std::vector<gui::hwnd> above;
        for (gui::hwnd child : visible_children(sheet)) {
            if (class_of(child) != "#32770") {
                check_control(child, above, where);
            } else {
                std::vector<gui::hwnd> above_in_page;
                for (gui::hwnd control : visible_children(child)) {
                    check_control(control, above_in_page, where);
                    above_in_page.push_back(control);
                }
            }
            above.push_back(child);
        }
        ++looked;
    }

    // A click (two: a double click) of the left button on a window's point.
    void click(gui::hwnd window, int32_t x, int32_t y, int clicks = 1)
    {
        gui::rect r;
        ASSERT_TRUE(gui::get_window_rect(window, &r));
        client.fake(XCB_MOTION_NOTIFY, 0, int16_t(r.left + x), int16_t(r.top + y));
        for (int i = 0; i < clicks; ++i) {
            client.fake(XCB_BUTTON_PRESS, 1);
            client.fake(XCB_BUTTON_RELEASE, 1);
        }
    }

    // The control of the page the sheet shows.
    static gui::hwnd shown(int32_t id)
    {
        for (gui::hwnd page : visible_children(sheet_window()))
            if (gui::hwnd c = gui::get_dlg_item(page, id)) return c;
        return nullptr;
    }

    // The folder browser behind "Change...", used with the mouse whenever
    // it waits for input: a double click opens drive C:, another the folder
    // "Apps", a click selects "Korvalune" there, OK takes it. Each step waits
    // until the one before shows on the server; the rows are found by their
    // ink, one band for each.
    void browse_with_the_mouse()
    {
        gui::dialog_driver_start(
            [this](gui::hwnd d) {
                static const std::u16string shown_at[] = {u"Computer", u"C:\\", u"C:\\Apps"};
                static const std::u16string wanted[] = {u"C:", u"Apps", u"Korvalune"};
                const gui::hwnd list = gui::get_dlg_item(d, gui::detail::id_browser_list);
                if (browse_step == 3) {
                    if (gui::send_message_w(list, gui::lvm_getnextitem, gui::wparam(-1), gui::lvni_selected) < 0)
                        return;
                    const gui::hwnd ok = gui::get_dlg_item(d, gui::idok);
                    gui::rect r;
                    gui::get_window_rect(ok, &r);
                    click(ok, gui::rect_width(r) / 2, gui::rect_height(r) / 2);
                    ++browse_step;
                    return;
                }
                if (browse_step > 3 ||
                    gui::dialog_control_text(d, gui::detail::id_browser_folder) != shown_at[browse_step] ||
                    !gui::display_sync(10000))
                    return;
                const std::vector<std::u16string> names = list_view_texts(list);
                const picture p = on_screen(client, list);
                const auto bands = ink_bands(p, 2, p.w - 2, 2, p.h - 2);
                browser_rows.push_back({names.size(), bands.size()});
                const auto it = std::find(names.begin(), names.end(), wanted[browse_step]);
                if (bands.size() != names.size() || it == names.end()) {
                    ADD_FAILURE() << "the browser at " << narrow(shown_at[browse_step]) << " shows " << bands.size()
                                  << " of " << names.size() << " rows";
                    gui::end_dialog(d, 0);
                    return;
                }
                const auto& band = bands[size_t(it - names.begin())];
                click(list, 40, (band.first + band.second) / 2, browse_step < 2 ? 2 : 1);
                ++browse_step;
            },
            {}, {}, 120000);
    }

    machine::test_root root;
    setup::install_settings saved = setup::settings();
    cl::ml_language_list languages;
    setup::progress_context context;
    setup::wizard_data data;
    std::vector<std::pair<int32_t, int32_t>> rows;   // the last list view's bands
    int looked = 0;
    int browse_step = 0;
    std::vector<std::pair<size_t, size_t>> browser_rows;   // at each step: its rows, its bands of ink
};

// The install wizard from welcome to finish, every page looked at on the
// server; the agreement ticked and a folder chosen with the mouse.
TEST_F(wizard_x11, the_install_pages_show_their_texts_whole)
{
    fs::create_directories(root.path() / "c" / "Apps" / "Korvalune");
    install_release() = win::create_event(nullptr, true, false, nullptr);
    struct release_at_end {
        ~release_at_end()
        {
            win::set_event(install_release());
            win::close_handle(install_release());
        }
    } release;
    setup::wizard_sheet wizard{u"", nullptr, nullptr};
    data.wizard = &wizard;
    data.install_dir = u"C:\\Program Files\\Korvalune";
    ASSERT_TRUE(setup::load_license_text(data.license_text));
    setup::install_page_templates templates;
    setup::setup_install_wizard(wizard, data, languages, templates, context, quick_install);

    std::vector<std::string> pages;
    bool box_marked = false, next_after_tick = false;
    std::u16string edit_after_browse;
    const auto page_name = [this] { return std::to_string(data.current_page); };
    // One round per page: look at it, do what the page wants from a user,
    // wait for that to show, go on.
    auto act = [&] {
        const std::string name = page_name() + ":" + narrow(gui::window_text(sheet_window()));
        pages.push_back(name);
        look("page " + name);
        if (data.current_page == setup::page_license) {
            const gui::hwnd box = shown(setup::id_option_check);
            ASSERT_NE(box, nullptr);
            gui::rect r;
            gui::get_window_rect(box, &r);
            click(box, 6, gui::rect_height(r) / 2);
        } else if (data.current_page == setup::page_directory && browse_step == 0) {
            browse_with_the_mouse();
            const gui::hwnd change = shown(769);
            ASSERT_NE(change, nullptr);
            gui::rect r;
            gui::get_window_rect(change, &r);
            click(change, gui::rect_width(r) / 2, gui::rect_height(r) / 2);
        } else if (data.current_page == setup::page_progress) {
            win::set_event(install_release());
        }
    };
    auto done = [&] {
        if (data.current_page == setup::page_license)
            return gui::send_message_w(shown(setup::id_option_check), gui::bm_getcheck, 0, 0) == gui::bst_checked;
        if (data.current_page == setup::page_directory) return data.install_dir == u"C:\\Apps\\Korvalune";
        if (data.current_page == setup::page_progress)
            return context.thread == nullptr || context.left_thread != nullptr;
        return true;
    };
    auto after = [&] {
        if (data.current_page == setup::page_license) {
            // The click's mark shows in the box, and Next is offered.
            ASSERT_TRUE(gui::display_sync(10000));
            const picture p = on_screen(client, shown(setup::id_option_check));
            box_marked = ink_in(p, 3, 2, 11, p.h - 2) > 8;
            next_after_tick = gui::is_window_enabled(gui::get_dlg_item(sheet_window(), gui::id_next));
            look("the ticked agreement");
        } else if (data.current_page == setup::page_directory) {
            edit_after_browse = gui::window_text(shown(768));
            look("the chosen folder");
        }
    };
    std::vector<wizard_action> script;
    for (int i = 0; i < 8; ++i) {
        script.push_back(wizard_action::call(act));
        script.push_back(wizard_action::wait_until(done));
        script.push_back(wizard_action::call(after));
        script.push_back(wizard_action::press(gui::id_next));
    }
    script.push_back(wizard_action::call(act));
    script.push_back(wizard_action::press(gui::id_finish));
    gui::wizard_driver_start(script, {});
    EXPECT_EQ(wizard.run(), 1);
    const gui::wizard_transcript transcript = gui::wizard_driver_finish();
    EXPECT_FALSE(transcript.wait_failed);
    EXPECT_EQ(std::string(gui::display_backend_name()), "x11");

    EXPECT_TRUE(box_marked) << "the agreement's box shows its mark after the click";
    EXPECT_TRUE(next_after_tick);
    EXPECT_EQ(browse_step, 4) << "the browser went through its steps";
    EXPECT_EQ(edit_after_browse, u"C:\\Apps\\Korvalune");
    EXPECT_EQ(data.install_dir, u"C:\\Apps\\Korvalune");
    EXPECT_EQ(browser_rows.size(), 3u);
    // Welcome, agreement, restore point, folder, usage statistics, notice,
    // progress, TCP settings (by the numbers the pages set), then finish.
    std::string order;
    for (const std::string& p : pages) order += p.substr(0, p.find(':')) + " ";
    EXPECT_EQ(order, "0 1 3 5 17 10 8 6 6 ");
    EXPECT_EQ(looked, 11) << "each page, the ticked agreement and the chosen folder";
}

// What the test's uninstall hands to the confirm-delete page.
std::vector<std::u16string> confirm_paths;

uint32_t quick_uninstall(void* parameter)
{
    auto& c = *static_cast<setup::progress_context*>(parameter);
    c.data->confirm_first = confirm_paths;
    c.data->confirm_delete_info = cl::ml.get("conf_del_info");
    c.data->wizard->success = true;
    c.data->result_text = u"Korvalune has been removed.";
    setup::progress_press_button(c, gui::psbtn_next);
    return 0;
}

// The confirm-delete page: its paths each in a row with a check box, the
// second ticked by a click on its box, which shows the mark; Next deletes
// that one alone.
TEST_F(wizard_x11, the_confirm_delete_list_shows_its_paths_and_takes_a_tick)
{
    setup::settings().skip_uninst_welcome = setup::settings().skip_uninst_hangup = true;
    confirm_paths = {u"C:\\Data\\global.ini", u"C:\\Data\\notes.txt", u"C:\\Data\\usage"};
    fs::create_directories(root.path() / "c" / "Data" / "usage");
    std::ofstream(root.path() / "c" / "Data" / "global.ini") << "x";
    std::ofstream(root.path() / "c" / "Data" / "notes.txt") << "x";
    setup::wizard_sheet wizard{u"", nullptr, nullptr};
    data.wizard = &wizard;
    data.type = 1;
    cl::proppage_template hang_up, progress, confirm;
    setup::setup_uninstall_wizard(wizard, data, languages, hang_up, progress, context, quick_uninstall, confirm);

    size_t rows_shown = 0;
    bool box_marked = false, others_clear = true;
    auto list = [] { return shown(setup::id_confirm_list); };
    std::vector<wizard_action> script = {
        wizard_action::wait_until([this] { return data.current_page == setup::page_confirm_delete; }),
        wizard_action::call([&] {
            look("the confirm-delete page");
            rows_shown = rows.size();
            ASSERT_EQ(rows.size(), 3u);
            click(list(), 8, (rows[1].first + rows[1].second) / 2);
        }),
        wizard_action::wait_until([&] {
            return gui::send_message_w(list(), gui::lvm_getitemstate, 1, gui::lvis_stateimagemask) == 0x2000;
        }),
        wizard_action::call([&] {
            ASSERT_TRUE(gui::display_sync(10000));
            const picture p = on_screen(client, list());
            box_marked = ink_in(p, 7, rows[1].first + 2, 14, rows[1].second - 1) > 8;
            for (size_t i : {size_t(0), size_t(2)})
                others_clear &= ink_in(p, 7, rows[i].first + 2, 14, rows[i].second - 1) == 0;
            look("the ticked path");
        }),
        wizard_action::press(gui::id_next),
        wizard_action::call([&] { look("the finish page"); }),
        wizard_action::press(gui::id_finish)};
    gui::wizard_driver_start(script, {});
    EXPECT_EQ(wizard.run(), 1);
    const gui::wizard_transcript transcript = gui::wizard_driver_finish();
    EXPECT_FALSE(transcript.wait_failed);
    EXPECT_EQ(rows_shown, 3u);
    EXPECT_TRUE(box_marked) << "the clicked box shows its mark";
    EXPECT_TRUE(others_clear);
    EXPECT_TRUE(fs::exists(root.path() / "c" / "Data" / "global.ini"));
    EXPECT_FALSE(fs::exists(root.path() / "c" / "Data" / "notes.txt")) << "the ticked path is deleted";
    EXPECT_TRUE(fs::exists(root.path() / "c" / "Data" / "usage"));
}

}  // namespace
