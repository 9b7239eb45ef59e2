// dialog_test.cpp: the dialog manager through a template written by hand:
// dialog units to pixels, the controls' state messages (sorted combo box,
// check box by click and keyboard, progress bar with its range, image
// static, list view with check boxes), notifications to the dialog
// procedure, a control written from another thread, and modal dialogs run
// until their end (by a driven button, from another thread, by the driver's
// bound).
#include "platform/gui/dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/gui/dialog_driver.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/headless.h"
#include "platform/gui/headless_menu.h"
#include "platform/gui/message_box_indirect.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"

namespace {

// Exercises the dialog manager and its controls on a template that test_template assembles with
// template_bytes. The dialog fixture creates a modeless dialog from those bytes, and record_proc
// notes what the dialog is told in the fixture's log, reached through dialog_log_target; the tests
// then address the controls by id. The modal test uses ending_proc instead and ends its dialogs
// from the procedure, a driver callback or another thread. Tests that look at pixels pump the
// messages first, so that pending painting is done before the picture is taken.
class template_bytes {
public:
    // Writes the low byte first, whatever the host's byte order: 0x1234 becomes 34 12. Each writer
    // returns the object, so a record reads as one chain of calls.
    template_bytes& u16(uint16_t v)
    {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
        return *this;
    }
    // The low word goes first, so 0x80C808C8 is stored as C8 08 C8 80.
    template_bytes& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    template_bytes& text(std::u16string_view s)
    {
        for (char16_t c : s) u16(c);
        return u16(0);
    }
    // Each item record has to start at a multiple of four bytes from the template's start; a
    // buffer that is already aligned gets nothing added.
    template_bytes& pad()
    {
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // Writes the fixed 18 bytes of an item: style, extended style, position, size and id. The
    // caller must append the class, the title and the length of the creation data, or the reader
    // takes the next record for them.
    template_bytes& item(uint32_t style, int16_t x, int16_t y, int16_t cx, int16_t cy, uint16_t id)
    {
        return pad().u32(style | gui::ws_child).u32(0).u16(x).u16(y).u16(cx).u16(cy).u16(id);
    }
    std::vector<uint8_t> b;
};

std::vector<uint8_t> test_template()
{
    template_bytes t;
    // After the two style words come the item count, position, size, menu, class and title. The
    // count of 6 must match the item calls below.
    t.u32(0x80C808C8).u32(0).u16(6).u16(0).u16(0).u16(100).u16(80).u16(0).u16(0).text(u"Box");
    // Point size and face name belong here because the dialog style has the set-font bit 0x40;
    // without that bit a reader would take them for the first item.
    t.u16(8).text(u"MS Shell Dlg");
    // 0xFFFF announces a number in place of a string: first the predefined class (0x85 a combo
    // box, 0x80 a button, 0x82 a static), then a title given as a resource number. The closing 0
    // says that no creation data follows.
    t.item(0x10210103, 4, 8, 80, 60, 257).u16(0xFFFF).u16(0x85).u16(0xFFFF).u16(0).u16(0);
    t.item(0x10010003, 4, 24, 80, 10, 512).u16(0xFFFF).u16(0x80).text(u"Tick").u16(0);
    t.item(0x10000000, 4, 40, 80, 14, 769).text(u"msctls_progress32").u16(0xFFFF).u16(0).u16(0);
    t.item(0x10000003, 4, 56, 16, 16, 261).u16(0xFFFF).u16(0x82).u16(0xFFFF).u16(0).u16(0);
    // Style bit 0x10 asks for ascending order, which the expected row numbers of the list view
    // tests depend on.
    t.item(0x10914011, 30, 56, 60, 20, 300).text(u"SysListView32").text(u"").u16(0);
    t.item(0x10000000, 4, 60, 90, 20, 600).u16(0xFFFF).u16(0x82).text(u"Title").u16(0);
    return t.b;
}

struct dialog_events {
    std::vector<std::pair<uint32_t, uint32_t>> commands;   // code, id
    gui::lparam init_param = 0;
};
// A dialog procedure is a plain function without access to the fixture, so the log is reached
// through this pointer. It has to be set whenever record_proc may get wm_initdialog or wm_command.
dialog_events* dialog_log_target = nullptr;

intptr_t record_proc(gui::hwnd, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == gui::wm_initdialog) dialog_log_target->init_param = l;
    if (message == gui::wm_command) dialog_log_target->commands.push_back({gui::hiword(w), gui::loword(w)});
    return 0;
}

class dialog : public ::testing::Test {
protected:
    dialog()
    {
        // Set before the dialog is created, because wm_initdialog arrives during creation and
        // record_proc writes through the pointer.
        dialog_log_target = &log;
        bytes = test_template();
        window = gui::create_dialog_indirect_param_w(nullptr, bytes.data(), nullptr, record_proc, 42);
    }
    ~dialog() override
    {
        // The window goes first: while it exists, record_proc may still be called and needs the
        // log.
        gui::destroy_window(window);
        dialog_log_target = nullptr;
    }
    gui::lresult send(int32_t id, uint32_t message, gui::wparam w = 0, gui::lparam l = 0)
    {
        return gui::send_message_w(gui::get_dlg_item(window, id), message, w, l);
    }
    dialog_events log;
    std::vector<uint8_t> bytes;
    gui::hwnd window = nullptr;
};

TEST_F(dialog, controls_are_placed_in_dialog_units_and_found_by_id)
{
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(log.init_param, 42);
    EXPECT_EQ(gui::window_text(window), u"Box");
    gui::rect r;
    ASSERT_TRUE(gui::get_window_rect(window, &r));
    EXPECT_EQ(gui::rect_width(r), 150);   // 100 units of 6 / 4 pixels
    EXPECT_EQ(gui::rect_height(r), 130);  // 80 units of 13 / 8 pixels
    // One base unit, 4 by 8 dialog units, is the average character cell of the font: 4 * 6 / 4 = 6
    // and 8 * 13 / 8 = 13 pixels.
    gui::rect unit{0, 0, 4, 8};
    ASSERT_TRUE(gui::map_dialog_rect(window, &unit));
    EXPECT_EQ(unit.right, 6);
    EXPECT_EQ(unit.bottom, 13);
    EXPECT_EQ(gui::get_dlg_ctrl_id(gui::get_dlg_item(window, 512)), 512);
    EXPECT_EQ(gui::get_dlg_item(window, 999), nullptr);
    EXPECT_EQ(gui::window_text(gui::get_dlg_item(window, 512)), u"Tick");
}

TEST_F(dialog, sorted_combo_box_selection_and_text)
{
    for (const char16_t* s : {u"suomi", u"English", u"Deutsch"})
        send(257, gui::cb_addstring, 0, reinterpret_cast<gui::lparam>(s));
    // The answer is the index after sorting: the list holds Deutsch, English, suomi, and Dansk
    // goes in front of them at 0. That moves suomi to index 3, which is selected below.
    EXPECT_EQ(send(257, gui::cb_addstring, 0, reinterpret_cast<gui::lparam>(u"Dansk")), 0);
    EXPECT_EQ(send(257, gui::cb_getcount), 4);
    EXPECT_EQ(send(257, gui::cb_getcursel), gui::cb_err);
    EXPECT_EQ(send(257, gui::cb_setcursel, 3), 3);
    EXPECT_EQ(gui::window_text(gui::get_dlg_item(window, 257)), u"suomi");
    // Four items end at index 3, so 9 is refused with cb_err.
    EXPECT_EQ(send(257, gui::cb_setcursel, 9), gui::cb_err);
    EXPECT_EQ(gui::window_text(gui::get_dlg_item(window, 257)), u"");
}

TEST_F(dialog, check_box_toggles_by_click_and_space_and_tells_the_dialog)
{
    EXPECT_EQ(send(512, gui::bm_getcheck), gui::bst_unchecked);
    send(512, gui::bm_click);
    EXPECT_EQ(send(512, gui::bm_getcheck), gui::bst_checked);
    send(512, gui::wm_char, gui::vk_space);
    EXPECT_EQ(send(512, gui::bm_getcheck), gui::bst_unchecked);
    // The click and the space key each told the dialog once. bm_getcheck sends no command, so the
    // count is exactly 2.
    ASSERT_EQ(log.commands.size(), 2u);
    EXPECT_EQ(log.commands[0], std::make_pair(gui::bn_clicked, 512u));
    gui::enable_window(gui::get_dlg_item(window, 512), false);
    send(512, gui::bm_click);
    EXPECT_EQ(send(512, gui::bm_getcheck), gui::bst_unchecked) << "a disabled box ignores the click";
    EXPECT_EQ(log.commands.size(), 2u);
}

TEST_F(dialog, progress_image_and_list_view_state)
{
    // The answer is the position before the call, 0, while the new one is cut to the default
    // range: 150 is stored as 100.
    EXPECT_EQ(send(769, gui::pbm_setpos, 150), 0);
    EXPECT_EQ(send(769, gui::pbm_getpos), 100);
    // The value travels in an unsigned parameter and has to be read back as signed; taken as a
    // huge positive number it would end at 100 instead of 0.
    send(769, gui::pbm_setpos, gui::wparam(-5));
    EXPECT_EQ(send(769, gui::pbm_getpos), 0);

    // The control has to keep the handle and give it back unchanged, so the address of any object
    // will do; the dialog is not shown in this test and the image is not drawn.
    int picture = 0;
    send(261, gui::stm_setimage, gui::image_icon, reinterpret_cast<gui::lparam>(&picture));
    EXPECT_EQ(send(261, gui::stm_getimage), reinterpret_cast<gui::lresult>(&picture));

    send(300, gui::lvm_setextendedlistviewstyle, gui::lvs_ex_checkboxes, gui::lvs_ex_checkboxes);
    for (const char16_t* s : {u"b.dat", u"a.ini", u"c.log"}) {
        gui::lv_item_w item;
        item.mask = gui::lvif_text;
        item.text = const_cast<char16_t*>(s);
        send(300, gui::lvm_insertitemw, 0, reinterpret_cast<gui::lparam>(&item));
    }
    EXPECT_EQ(send(300, gui::lvm_getitemcount), 3);
    char16_t buffer[16] = {};
    gui::lv_item_w get;
    get.text = buffer;
    get.text_max = 16;
    // The item number travels in wparam. Row 0 is a.ini although b.dat was inserted first, because
    // the list sorts while inserting.
    send(300, gui::lvm_getitemtextw, 0, reinterpret_cast<gui::lparam>(&get));
    EXPECT_EQ(std::u16string(buffer), u"a.ini");
    // The check mark is a state image number held in bits 12 to 15: image 1 (0x1000) is the empty
    // box, image 2 (0x2000) the ticked one.
    EXPECT_EQ(send(300, gui::lvm_getitemstate, 1, gui::lvis_stateimagemask), 0x1000) << "unchecked";
    gui::lv_item_w check;
    check.state = 0x2000;
    // The mask limits the change to the state image bits, so selection and focus would stay as
    // they are.
    check.state_mask = gui::lvis_stateimagemask;
    send(300, gui::lvm_setitemstate, 1, reinterpret_cast<gui::lparam>(&check));
    EXPECT_EQ(send(300, gui::lvm_getitemstate, 1, gui::lvis_stateimagemask), 0x2000) << "checked";
}

TEST_F(dialog, list_view_items_keep_their_parameter_through_the_sort_and_columns_their_width)
{
    const char16_t* texts[] = {u"c.log", u"a.ini", u"b.dat"};
    for (int32_t n = 0; n < 3; ++n) {
        gui::lv_item_w item;
        item.mask = gui::lvif_text | gui::lvif_param;
        item.item = n;
        item.text = const_cast<char16_t*>(texts[n]);
        // The parameter follows the insertion order: c.log gets 100, a.ini 101, b.dat 102. After
        // sorting, rows 0, 1, 2 must therefore carry 101, 102, 100, which shows that the parameter
        // moves with its text.
        item.param = 100 + n;
        send(300, gui::lvm_insertitemw, 0, reinterpret_cast<gui::lparam>(&item));
    }
    struct row {
        int32_t item;
        gui::lparam param;
        const char16_t* text;
    };
    for (const row& r : {row{0, 101, u"a.ini"}, row{1, 102, u"b.dat"}, row{2, 100, u"c.log"}}) {
        char16_t buffer[16] = {};
        gui::lv_item_w get;
        get.mask = gui::lvif_param | gui::lvif_text;
        get.item = r.item;
        get.text = buffer;
        get.text_max = 16;
        EXPECT_EQ(send(300, gui::lvm_getitemw, 0, reinterpret_cast<gui::lparam>(&get)), 1);
        EXPECT_EQ(get.param, r.param) << r.item;
        EXPECT_EQ(std::u16string(buffer), r.text);
    }
    gui::lv_item_w outside;
    outside.mask = gui::lvif_param;
    // Three rows end at index 2, so 3 is the first number that must fail.
    outside.item = 3;
    EXPECT_EQ(send(300, gui::lvm_getitemw, 0, reinterpret_cast<gui::lparam>(&outside)), 0);

    char16_t title[] = u"Path";
    gui::lv_column_w column;
    column.mask = gui::lvcf_width | gui::lvcf_text;
    column.cx = 80;
    column.text = title;
    // A successful insertion answers the new column's index, so 0 means the first column here,
    // whereas 0 from lvm_setcolumnw below means failure.
    EXPECT_EQ(send(300, gui::lvm_insertcolumnw, 0, reinterpret_cast<gui::lparam>(&column)), 0);
    EXPECT_EQ(send(300, gui::lvm_getcolumnwidth, 0), 80);
    column.mask = gui::lvcf_width;
    column.cx = 300;
    EXPECT_EQ(send(300, gui::lvm_setcolumnw, 0, reinterpret_cast<gui::lparam>(&column)), 1);
    EXPECT_EQ(send(300, gui::lvm_getcolumnwidth, 0), 300);
    EXPECT_EQ(send(300, gui::lvm_setcolumnw, 1, reinterpret_cast<gui::lparam>(&column)), 0) << "no such column";
    EXPECT_EQ(send(300, gui::lvm_getcolumnwidth, 1), 0);
}

TEST_F(dialog, text_is_measured_in_the_font_selected_into_a_window_context)
{
    const gui::hwnd list = gui::get_dlg_item(window, 300);
    const gui::hdc dc = gui::get_dc(list);
    ASSERT_NE(dc, nullptr);
    const auto width = [&](const char16_t* text) {
        // An empty rectangle away from the origin: measuring has to leave its left edge in place
        // and extend right and bottom, with the height also given as the result.
        gui::rect r{5, 7, 5, 7};
        const int32_t height =
            gui::draw_text_w(dc, text, -1, &r, gui::dt_calcrect | gui::dt_singleline | gui::dt_noprefix);
        EXPECT_GT(height, 0);
        EXPECT_EQ(r.bottom - r.top, height);
        EXPECT_EQ(r.left, 5);
        return r.right - r.left;
    };
    const int32_t dialog_font = width(u"C:\\Program Files\\Korvalune\\korvalune.ini");
    EXPECT_GT(dialog_font, width(u"C:\\a.ini"));
    EXPECT_EQ(width(u""), 0);
    gui::logfont_w big{};
    // A negative height asks for a character height of 40 pixels rather than a line cell of that
    // height.
    big.height = -40;
    const gui::hfont font = gui::create_font_indirect_w(&big);
    ASSERT_NE(font, nullptr);
    // select_object answers the object it replaces, which for a fresh context is the system font.
    EXPECT_EQ(gui::select_object(dc, font), gui::system_font());
    EXPECT_GT(width(u"C:\\Program Files\\Korvalune\\korvalune.ini"), dialog_font * 2);
    // The system font goes back in before the created one is deleted further down, so that no
    // context still holds a deleted font.
    EXPECT_EQ(gui::select_object(dc, gui::system_font()), font);
    EXPECT_EQ(width(u"C:\\Program Files\\Korvalune\\korvalune.ini"), dialog_font);
    gui::rect r{};
    EXPECT_EQ(gui::draw_text_w(dc, u"x", 1, &r, gui::dt_singleline), 0) << "only measuring is offered";
    gui::release_dc(list, dc);
    gui::delete_object(font);
}

TEST_F(dialog, a_control_written_from_another_thread)
{
    // A message sent to a window of another thread blocks the sender until that window's thread
    // serves it, so the writer can advance only while the loop below keeps running.
    std::thread writer([this] {
        gui::send_message_w(gui::get_dlg_item(window, 769), gui::pbm_setpos, 33, 0);
        gui::set_window_text_w(gui::get_dlg_item(window, 512), u"From the thread");
    });
    // The dialog's thread serves the sent messages while it waits.
    while (gui::send_message_w(gui::get_dlg_item(window, 769), gui::pbm_getpos, 0, 0) != 33 ||
           gui::window_text(gui::get_dlg_item(window, 512)) != u"From the thread") {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
        // The wait is bounded, so the loop looks at both conditions again even when no message
        // arrives.
        gui::wait_message(10);
    }
    // Joined after both writes have been seen. An earlier join would stop this thread from serving
    // the messages the writer is blocked on, and neither could go on.
    writer.join();
    EXPECT_EQ(send(769, gui::pbm_getpos), 33);
}

TEST_F(dialog, a_progress_range_bounds_the_position)
{
    // The answer is the previous range, lower bound in the low word and upper in the high word: 0
    // to 100 gives 100 << 16. In the new range of 10 to 50, position 80 is then held at 50 and 3
    // at 10.
    EXPECT_EQ(send(769, gui::pbm_setrange, 0, gui::progress_range(10, 50)), gui::lresult(100 << 16));
    send(769, gui::pbm_setpos, 80);
    EXPECT_EQ(send(769, gui::pbm_getpos), 50);
    send(769, gui::pbm_setpos, 3);
    EXPECT_EQ(send(769, gui::pbm_getpos), 10);
    send(769, gui::pbm_setrange, 0, gui::progress_range(0, 100));
    send(769, gui::pbm_setpos, 100);
    EXPECT_EQ(send(769, gui::pbm_getpos), 100);
}

// Modal dialogs: a procedure that ends its dialog on a button's command,
// or at once when its parameter asks.
intptr_t ending_proc(gui::hwnd dialog, uint32_t message, gui::wparam w, gui::lparam l)
{
    // Parameter 99 ends the dialog from within wm_initdialog, so the modal call has to notice an
    // end that comes before its message loop.
    if (message == gui::wm_initdialog && l == 99) gui::end_dialog(dialog, 7);
    // Control 512 is the check box of the template; its click command serves as the closing
    // button, and its id becomes the dialog's result.
    if (message == gui::wm_command && gui::loword(w) == 512) gui::end_dialog(dialog, 512);
    return message == gui::wm_initdialog ? 1 : 0;
}

TEST(modal_dialog, runs_until_end_dialog_and_returns_its_value)
{
    // A message box first: its window is of the same class, which must
    // stay the dialog manager's.
    gui::headless_message_box_interactive(true);
    std::atomic<bool> answered{false};
    // Enter on the box until it has answered (a key that comes before the
    // box takes input is lost); bounded.
    std::thread answer([&answered] {
        // At most 6000 rounds of 5 ms, about 30 seconds, so a box that does not answer cannot keep
        // this thread going for good.
        for (int i = 0; i < 6000 && !answered; ++i) {
            if (gui::hwnd box = gui::find_window_w(u"#32770", nullptr))
                gui::post_message_w(box, gui::wm_keydown, gui::vk_return, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    gui::msgbox_params_w params;
    params.text = u"First";
    params.caption = u"Box";
    EXPECT_EQ(gui::message_box_indirect_w(&params), gui::idok);
    // The flag has to be set before the join, or the thread would go on posting keys until its
    // rounds run out.
    answered = true;
    answer.join();
    gui::headless_message_box_interactive(false);

    const std::vector<uint8_t> bytes = test_template();
    // Ended while it starts.
    EXPECT_EQ(gui::dialog_box_indirect_param_w(nullptr, bytes.data(), nullptr, ending_proc, 99), 7);

    // Ended by a button the driver presses; the owner is disabled meanwhile.
    gui::hwnd owner = gui::create_dialog_indirect_param_w(nullptr, bytes.data(), nullptr, ending_proc, 0);
    ASSERT_NE(owner, nullptr);
    // These start with values the checks below reject, so a driver callback that does not run
    // makes the test fail.
    bool owner_enabled_while_shown = true;
    int32_t position_at_end = -1;
    std::u16string title;
    // The callbacks write to locals of this test through references, so those locals must live
    // until the modal call below has returned.
    gui::dialog_driver_start(
        [&](gui::hwnd d) {
            owner_enabled_while_shown = gui::is_window_enabled(owner);
            title = gui::dialog_title(d);
            gui::send_message_w(gui::get_dlg_item(d, 769), gui::pbm_setpos, 42, 0);
            EXPECT_EQ(gui::dialog_control_class(d, 769), u"msctls_progress32");
            EXPECT_EQ(gui::dialog_control_text(d, 512), u"Tick");
            // Pressing 512 sends the command on which ending_proc ends the dialog, so 512 reaches
            // both the end callback and the caller.
            gui::dialog_press(d, 512);
        },
        [](const gui::dialog_box_question&) { return gui::idok; },
        [&](gui::hwnd d, intptr_t result) {
            EXPECT_EQ(result, 512);
            position_at_end = gui::dialog_control_position(d, 769);
        });
    EXPECT_EQ(gui::dialog_box_indirect_param_w(nullptr, bytes.data(), owner, ending_proc, 0), 512);
    EXPECT_FALSE(owner_enabled_while_shown);
    EXPECT_TRUE(gui::is_window_enabled(owner));
    EXPECT_EQ(title, u"Box");
    EXPECT_EQ(position_at_end, 42);
    // end_dialog refuses a dialog that was not started by a modal call; such a window is closed
    // with destroy_window, as below.
    EXPECT_FALSE(gui::end_dialog(owner, 1)) << "a modeless dialog";
    gui::destroy_window(owner);

    // Ended from another thread.
    std::thread ender;
    gui::dialog_driver_start(
        [&](gui::hwnd d) {
            // Should the callback come again for the same dialog, the check keeps the first
            // thread: assigning to a std::thread that is still joinable terminates the program.
            if (!ender.joinable()) ender = std::thread([d] { gui::end_dialog(d, 3); });
        },
        {});
    EXPECT_EQ(gui::dialog_box_indirect_param_w(nullptr, bytes.data(), nullptr, ending_proc, 0), 3);
    ender.join();

    // A driven dialog that nobody ends gives up after its bound.
    gui::dialog_driver_start([](gui::hwnd) {}, {}, {}, 50);
    // Running into the bound gives -1, which differs from the results 7, 512 and 3 that the
    // dialogs above were ended with.
    EXPECT_EQ(gui::dialog_box_indirect_param_w(nullptr, bytes.data(), nullptr, ending_proc, 0), -1);
    EXPECT_TRUE(gui::dialog_driver_timed_out());
    gui::dialog_driver_finish();
}

}  // namespace

namespace {

// The controls paint themselves: the progress bar fills as far as its
// position, a check box shows its mark, a text leaves ink.
TEST_F(dialog, controls_paint_their_state)
{
    gui::show_window(window, gui::sw_show);
    send(769, gui::pbm_setpos, 50);
    send(512, gui::bm_setcheck, gui::bst_checked);
    auto pump = [] {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
    };
    pump();
    const gui::screen_image bar = gui::headless_window_image(gui::get_dlg_item(window, 769));
    ASSERT_GT(bar.pixels.size(), 0u);
    const int32_t w = gui::rect_width(bar.area), mid = gui::rect_height(bar.area) / 2;
    // Position 50 of 100 fills half the bar, so the pixel at a quarter of the width lies in the
    // filled part and the one at three quarters in the empty part. The mask drops the top byte,
    // which is not colour.
    const uint32_t filled = bar.pixels[size_t(mid * w + w / 4)] & 0xFFFFFF;
    const uint32_t empty = bar.pixels[size_t(mid * w + 3 * w / 4)] & 0xFFFFFF;
    EXPECT_NE(filled, empty);
    EXPECT_EQ(empty, 0xF0F0F0u);

    const gui::screen_image box = gui::headless_window_image(gui::get_dlg_item(window, 512));
    size_t dark = 0;
    for (uint32_t p : box.pixels)
        if ((p & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60) ++dark;
    EXPECT_GT(dark, 20u) << "the frame, the mark and the label";
    send(512, gui::bm_setcheck, gui::bst_unchecked);
    // The new state shows in the picture after the repaint has been dispatched; without this the
    // old image could be compared with itself.
    pump();
    const gui::screen_image unticked = gui::headless_window_image(gui::get_dlg_item(window, 512));
    EXPECT_NE(unticked.pixels, box.pixels);
}

// The rows and columns of a control that its text inked (dark pixels).
struct ink_extent {
    int32_t rows = 0, columns = 0;
};
// Finds the smallest rectangle around the pixels whose lowest byte is below 0x80. The limits start
// inverted, so the first dark pixel sets all four; if bottom is still -1 there was no ink and the
// result is 0 by 0. Ink in rows 5 to 12 gives 12 - 5 + 1 = 8 rows.
ink_extent inked(gui::hwnd control)
{
    const gui::screen_image img = gui::headless_window_image(control);
    const int32_t w = gui::rect_width(img.area), h = gui::rect_height(img.area);
    int32_t top = h, bottom = -1, left = w, right = -1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if ((img.pixels[size_t(y * w + x)] & 0xFF) < 0x80) {
                top = std::min(top, y), bottom = std::max(bottom, y);
                left = std::min(left, x), right = std::max(right, x);
            }
    return bottom < 0 ? ink_extent{} : ink_extent{bottom - top + 1, right - left + 1};
}

TEST_F(dialog, a_font_set_on_a_control_draws_its_text)
{
    gui::show_window(window, gui::sw_show);
    gui::hwnd label = gui::get_dlg_item(window, 600);
    auto pump = [] {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
    };
    pump();
    const ink_extent plain = inked(label);
    EXPECT_EQ(send(600, gui::wm_getfont), 0);

    gui::logfont_w description;
    description.height = -16;
    description.weight = 700;
    std::u16string_view face = u"No Such Face At All";
    // copy adds no terminating zero, so the name read back below ends correctly because the rest
    // of face_name is zero. The 19 characters fit its 32 places.
    face.copy(description.face_name, face.size());
    gui::hfont bold = gui::create_font_indirect_w(&description);
    ASSERT_NE(bold, nullptr);
    gui::logfont_w read;
    // Without a buffer the call answers the size needed: five 4-byte numbers, eight single bytes
    // and 32 characters of 2 bytes make 20 + 8 + 64 = 92. A buffer one byte short gets nothing.
    EXPECT_EQ(gui::get_object_w(bold, 0, nullptr), 92);
    EXPECT_EQ(gui::get_object_w(bold, 91, &read), 0);
    ASSERT_EQ(gui::get_object_w(bold, sizeof read, &read), 92);
    EXPECT_EQ(read.weight, 700);
    EXPECT_EQ(std::u16string(read.face_name), u"No Such Face At All");

    // The last argument, 1, asks the control to repaint with the new font.
    send(600, gui::wm_setfont, reinterpret_cast<gui::wparam>(bold), 1);
    EXPECT_EQ(send(600, gui::wm_getfont), reinterpret_cast<gui::lresult>(bold));
    pump();
    // A missing face draws in the nearest family; 16 pixels bold is taller
    // and wider than the 11-pixel dialog font.
    const ink_extent big = inked(label);
    EXPECT_GT(big.rows, plain.rows);
    EXPECT_GT(big.columns, plain.columns);

    // A font deleted while set: the control falls back to the dialog font.
    ASSERT_TRUE(gui::delete_object(bold));
    EXPECT_EQ(gui::get_object_w(bold, sizeof read, &read), 0);
    // Deleting the font does not by itself redraw the label, so a repaint is requested before its
    // ink is measured again.
    gui::invalidate_rect(label, nullptr, true);
    pump();
    EXPECT_EQ(inked(label).rows, plain.rows);
    EXPECT_EQ(gui::create_font_indirect_w(nullptr), nullptr);
}

TEST(system_parameters, non_client_metrics_by_size)
{
    gui::nonclient_metrics_w m{};
    m.size = sizeof m;
    ASSERT_TRUE(gui::system_parameters_info_w(gui::spi_getnonclientmetrics, sizeof m, &m, 0));
    EXPECT_EQ(m.message_font.height, -12);
    EXPECT_EQ(m.message_font.weight, 400);
    EXPECT_NE(m.message_font.face_name[0], 0);
    gui::nonclient_metrics_w old{};
    // The older form of the structure has ten 4-byte numbers and five fonts of 92 bytes, 500 in
    // all, and lacks the trailing padded_border_width. That field lies beyond the stated size and
    // must stay untouched.
    old.size = 500;
    EXPECT_TRUE(gui::system_parameters_info_w(gui::spi_getnonclientmetrics, 500, &old, 0));
    EXPECT_EQ(old.padded_border_width, 0);
    // The size selects the layout, so one that matches neither form is refused rather than filled
    // in part.
    for (uint32_t wrong : {0u, 400u, 508u}) {
        gui::nonclient_metrics_w w{};
        w.size = wrong;
        EXPECT_FALSE(gui::system_parameters_info_w(gui::spi_getnonclientmetrics, wrong, &w, 0)) << wrong;
    }
    EXPECT_FALSE(gui::system_parameters_info_w(0x0031, sizeof m, &m, 0));
    // The work area: the primary screen's, below its task bar.
    gui::rect work{};
    ASSERT_TRUE(gui::system_parameters_info_w(gui::spi_getworkarea, 0, &work, 0));
    EXPECT_EQ(work.left, 0);
    EXPECT_EQ(work.top, 0);
    EXPECT_GT(work.right, 0);
    EXPECT_GT(work.bottom, 0);
    // Equality is allowed, as a screen without a reserved strip has a work area as high as itself.
    EXPECT_LE(work.bottom, gui::get_system_metrics(gui::sm_cyscreen));
}

}  // namespace
