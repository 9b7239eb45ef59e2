// dialog_test.cpp: the dialog manager through a template written by hand:
// dialog units to pixels, the controls' state messages (sorted combo box,
// check box by click and keyboard, progress bar, image static, list view
// with check boxes), notifications to the dialog procedure, and a control
// written from another thread.
#include "platform/gui/dialog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/gui/headless.h"
#include "platform/gui/window_system.h"

namespace {

class template_bytes {
public:
    template_bytes& u16(uint16_t v)
    {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
        return *this;
    }
    template_bytes& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    template_bytes& text(std::u16string_view s)
    {
        for (char16_t c : s) u16(c);
        return u16(0);
    }
    template_bytes& pad()
    {
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    template_bytes& item(uint32_t style, int16_t x, int16_t y, int16_t cx, int16_t cy, uint16_t id)
    {
        return pad().u32(style | gui::ws_child).u32(0).u16(x).u16(y).u16(cx).u16(cy).u16(id);
    }
    std::vector<uint8_t> b;
};

std::vector<uint8_t> test_template()
{
    template_bytes t;
    t.u32(0x80C808C8).u32(0).u16(5).u16(0).u16(0).u16(100).u16(80).u16(0).u16(0).text(u"Box");
    t.u16(8).text(u"MS Shell Dlg");
    t.item(0x10210103, 4, 8, 80, 60, 257).u16(0xFFFF).u16(0x85).u16(0xFFFF).u16(0).u16(0);
    t.item(0x10010003, 4, 24, 80, 10, 512).u16(0xFFFF).u16(0x80).text(u"Tick").u16(0);
    t.item(0x10000000, 4, 40, 80, 14, 769).text(u"msctls_progress32").u16(0xFFFF).u16(0).u16(0);
    t.item(0x10000003, 4, 56, 16, 16, 261).u16(0xFFFF).u16(0x82).u16(0xFFFF).u16(0).u16(0);
    t.item(0x10914011, 30, 56, 60, 20, 300).text(u"SysListView32").text(u"").u16(0);
    return t.b;
}

struct dialog_events {
    std::vector<std::pair<uint32_t, uint32_t>> commands;   // code, id
    gui::lparam init_param = 0;
};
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
        dialog_log_target = &log;
        bytes = test_template();
        window = gui::create_dialog_indirect_param_w(nullptr, bytes.data(), nullptr, record_proc, 42);
    }
    ~dialog() override
    {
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
    EXPECT_EQ(send(257, gui::cb_addstring, 0, reinterpret_cast<gui::lparam>(u"Dansk")), 0);
    EXPECT_EQ(send(257, gui::cb_getcount), 4);
    EXPECT_EQ(send(257, gui::cb_getcursel), gui::cb_err);
    EXPECT_EQ(send(257, gui::cb_setcursel, 3), 3);
    EXPECT_EQ(gui::window_text(gui::get_dlg_item(window, 257)), u"suomi");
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
    ASSERT_EQ(log.commands.size(), 2u);
    EXPECT_EQ(log.commands[0], std::make_pair(gui::bn_clicked, 512u));
    gui::enable_window(gui::get_dlg_item(window, 512), false);
    send(512, gui::bm_click);
    EXPECT_EQ(send(512, gui::bm_getcheck), gui::bst_unchecked) << "a disabled box ignores the click";
    EXPECT_EQ(log.commands.size(), 2u);
}

TEST_F(dialog, progress_image_and_list_view_state)
{
    EXPECT_EQ(send(769, gui::pbm_setpos, 150), 0);
    EXPECT_EQ(send(769, gui::pbm_getpos), 100);
    send(769, gui::pbm_setpos, gui::wparam(-5));
    EXPECT_EQ(send(769, gui::pbm_getpos), 0);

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
    send(300, gui::lvm_getitemtextw, 0, reinterpret_cast<gui::lparam>(&get));
    EXPECT_EQ(std::u16string(buffer), u"a.ini");
    EXPECT_EQ(send(300, gui::lvm_getitemstate, 1, gui::lvis_stateimagemask), 0x1000) << "unchecked";
    gui::lv_item_w check;
    check.state = 0x2000;
    check.state_mask = gui::lvis_stateimagemask;
    send(300, gui::lvm_setitemstate, 1, reinterpret_cast<gui::lparam>(&check));
    EXPECT_EQ(send(300, gui::lvm_getitemstate, 1, gui::lvis_stateimagemask), 0x2000) << "checked";
}

TEST_F(dialog, a_control_written_from_another_thread)
{
    std::thread writer([this] {
        gui::send_message_w(gui::get_dlg_item(window, 769), gui::pbm_setpos, 33, 0);
        gui::set_window_text_w(gui::get_dlg_item(window, 512), u"From the thread");
    });
    // The dialog's thread serves the sent messages while it waits.
    while (gui::send_message_w(gui::get_dlg_item(window, 769), gui::pbm_getpos, 0, 0) != 33 ||
           gui::window_text(gui::get_dlg_item(window, 512)) != u"From the thread") {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
        gui::wait_message(10);
    }
    writer.join();
    EXPECT_EQ(send(769, gui::pbm_getpos), 33);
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
    pump();
    const gui::screen_image unticked = gui::headless_window_image(gui::get_dlg_item(window, 512));
    EXPECT_NE(unticked.pixels, box.pixels);
}

}  // namespace
