// dialog_scroll_test.cpp: what a user does on the headless screen with the
// content of a multi-line edit and of a list view: the scroll bar's arrows,
// track and thumb move the lines, rows are selected and ticked with the
// mouse and the space key, a double click is told to the dialog; a combo
// box's selection field as high as its text needs and its list dropped by a
// click; and a dialog template written out and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/dialog.h"
#include "platform/gui/dialog_template.h"
#include "platform/gui/headless.h"
#include "platform/gui/headless_menu.h"
#include "platform/gui/window_system.h"

namespace {

constexpr int32_t id_text = 10, id_list = 11, id_short_combo = 12;

gui::dialog_item item(const char16_t* class_name, uint32_t style, int16_t x, int16_t y, int16_t cx, int16_t cy,
                      uint16_t id)
{
    gui::dialog_item i;
    i.style = gui::ws_child | gui::ws_visible | style;
    i.x = x;
    i.y = y;
    i.cx = cx;
    i.cy = cy;
    i.id = id;
    i.class_name.text = class_name;
    return i;
}

gui::dialog_layout scroll_layout()
{
    constexpr uint32_t ws_border = 0x00800000, ws_vscroll = 0x00200000, es_multiline = 0x4, es_readonly = 0x800,
                       lvs_report_nocolumnheader = 0x4001;
    gui::dialog_layout d;
    d.style = gui::ws_popup | gui::ds_setfont;
    d.cx = 200;
    d.cy = 70;
    d.title = u"Scrolling";
    d.font_size = 8;
    d.font_name = u"MS Shell Dlg";
    d.items = {item(u"Edit", ws_border | ws_vscroll | es_multiline | es_readonly, 0, 0, 100, 60, id_text),
               item(u"SysListView32", ws_border | ws_vscroll | lvs_report_nocolumnheader, 100, 0, 100, 60, id_list),
               item(u"ComboBox", 0x00210103, 0, 61, 100, 8, id_short_combo)};
    d.items[1].creation_data = {1, 2};
    return d;
}

std::vector<intptr_t> notices;    // the list view's notification codes, in order
std::vector<uint32_t> commands;   // the combo box's command codes, in order

intptr_t notice_proc(gui::hwnd, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == gui::wm_notify) notices.push_back(intptr_t(int32_t(reinterpret_cast<const gui::nmhdr*>(l)->code)));
    if (message == gui::wm_command && gui::loword(w) == id_short_combo) commands.push_back(gui::hiword(w));
    return 0;
}

void pump()
{
    gui::msg m;
    while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
}

bool ink(uint32_t p) { return (p & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60; }

// The bands of rows with ink left of the vertical scroll bar.
std::vector<int32_t> band_tops(const gui::screen_image& img)
{
    const int32_t w = gui::rect_width(img.area), h = gui::rect_height(img.area);
    std::vector<int32_t> tops;
    bool in_band = false;
    for (int32_t y = 2; y < h - 2; ++y) {
        bool inked = false;
        for (int32_t x = 2; x < w - 2 - 17 && !inked; ++x) inked = ink(img.pixels[size_t(y * w + x)]);
        if (inked && !in_band) tops.push_back(y);
        in_band = inked;
    }
    return tops;
}

class dialog_scroll : public ::testing::Test {
protected:
    dialog_scroll()
    {
        bytes = gui::write_dialog_template(scroll_layout());
        window = gui::create_dialog_indirect_param_w(nullptr, bytes.data(), nullptr, notice_proc, 0);
        gui::show_window(window, gui::sw_show);
        notices.clear();
        commands.clear();
    }
    ~dialog_scroll() override { gui::destroy_window(window); }

    // A click (two: a double click) of the left button at a point of a
    // control.
    void click(int32_t id, int32_t x, int32_t y, int clicks = 1)
    {
        gui::rect r;
        ASSERT_TRUE(gui::get_window_rect(gui::get_dlg_item(window, id), &r));
        gui::headless_mouse_move(r.left + x, r.top + y);
        for (int i = 0; i < clicks; ++i) {
            gui::headless_mouse_button(0, true);
            gui::headless_mouse_button(0, false);
        }
        pump();
    }
    gui::screen_image image(int32_t id)
    {
        pump();
        return gui::headless_window_image(gui::get_dlg_item(window, id));
    }
    gui::lresult send(int32_t id, uint32_t message, gui::wparam w = 0, gui::lparam l = 0)
    {
        return gui::send_message_w(gui::get_dlg_item(window, id), message, w, l);
    }

    std::vector<uint8_t> bytes;
    gui::hwnd window = nullptr;
};

TEST(dialog_template, written_and_read_back)
{
    const gui::dialog_layout d = scroll_layout();
    const std::vector<uint8_t> bytes = gui::write_dialog_template(d);
    ASSERT_EQ(bytes.size() % 2, 0u);
    const auto back = gui::read_dialog_template(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->style, d.style);
    EXPECT_EQ(back->cx, 200);
    EXPECT_EQ(back->title, u"Scrolling");
    EXPECT_EQ(back->font_name, u"MS Shell Dlg");
    ASSERT_EQ(back->items.size(), 3u);
    EXPECT_EQ(back->items[1].class_name.text, u"SysListView32");
    EXPECT_EQ(back->items[1].id, id_list);
    EXPECT_EQ(back->items[1].x, 100);
    EXPECT_EQ(back->items[1].creation_data, (std::vector<uint8_t>{1, 2}));
    EXPECT_FALSE(gui::read_dialog_template(bytes.data(), bytes.size() - 2)) << "cut short";
}

TEST_F(dialog_scroll, a_long_text_moves_under_its_scroll_bar)
{
    std::u16string text;
    for (int i = 1; i <= 30; ++i) text += u"Line " + std::u16string(1, char16_t(u'A' + i % 26)) + u"\r\n";
    gui::set_window_text_w(gui::get_dlg_item(window, id_text), text.c_str());
    const gui::screen_image first = image(id_text);
    const int32_t w = gui::rect_width(first.area), h = gui::rect_height(first.area);
    const std::vector<int32_t> tops = band_tops(first);
    ASSERT_GE(tops.size(), 4u) << "a band of ink for each line shown";
    const int32_t line = tops[1] - tops[0];
    ASSERT_GT(line, 8);

    // The down arrow: every line moves up by one line.
    click(id_text, w - 1 - 8, h - 1 - 8);
    const gui::screen_image down = image(id_text);
    int32_t differ = 0;
    for (int32_t y = 3; y + line < h - 3; ++y)
        for (int32_t x = 1; x < w - 1 - 17; ++x)
            differ += down.pixels[size_t(y * w + x)] != first.pixels[size_t((y + line) * w + x)];
    EXPECT_EQ(differ, 0) << "the picture is the first one moved up by a line";

    // The track below the thumb pages on until the end, where the arrow no
    // longer moves anything.
    for (int i = 0; i < 10; ++i) click(id_text, w - 1 - 8, h - 1 - 17 - 4);
    const gui::screen_image end = image(id_text);
    click(id_text, w - 1 - 8, h - 1 - 8);
    EXPECT_EQ(image(id_text).pixels, end.pixels) << "at the end";
    EXPECT_NE(end.pixels, first.pixels);

    // The thumb, now at the track's end, dragged to its start: the first
    // lines again.
    gui::rect r;
    gui::get_window_rect(gui::get_dlg_item(window, id_text), &r);
    gui::headless_mouse_move(r.left + w - 1 - 8, r.top + h - 1 - 17 - 3);
    gui::headless_mouse_button(0, true);
    pump();
    gui::headless_mouse_move(r.left + w - 1 - 8, r.top - 40);
    pump();
    gui::headless_mouse_button(0, false);
    EXPECT_EQ(image(id_text).pixels, first.pixels);

    // A new text starts at its top.
    click(id_text, w - 1 - 8, h - 1 - 8);
    gui::set_window_text_w(gui::get_dlg_item(window, id_text), text.c_str());
    EXPECT_EQ(image(id_text).pixels, first.pixels);
}

TEST_F(dialog_scroll, rows_are_selected_and_ticked_with_the_mouse_and_the_space_key)
{
    send(id_list, gui::lvm_setextendedlistviewstyle, 0, gui::lvs_ex_checkboxes);
    for (int i = 0; i < 12; ++i) {
        std::u16string text = u"C:\\Data\\file" + std::u16string(1, char16_t(u'a' + i)) + u".txt";
        gui::lv_item_w row;
        row.mask = gui::lvif_text;
        row.item = i;
        row.text = text.data();
        send(id_list, gui::lvm_insertitemw, 0, reinterpret_cast<gui::lparam>(&row));
    }
    const gui::screen_image first = image(id_list);
    const std::vector<int32_t> tops = band_tops(first);
    ASSERT_GE(tops.size(), 3u) << "the rows that fit, each with its box and text";
    EXPECT_LT(tops.size(), 12u) << "the others below the view";
    const int32_t row_height = tops[1] - tops[0];
    EXPECT_EQ(send(id_list, gui::lvm_getnextitem, gui::wparam(-1), gui::lvni_selected), -1);

    // A click on row 1's box ticks it and selects the row.
    click(id_list, 8, tops[1] + row_height / 2);
    EXPECT_EQ(send(id_list, gui::lvm_getitemstate, 1, gui::lvis_stateimagemask), 0x2000);
    EXPECT_EQ(send(id_list, gui::lvm_getnextitem, gui::wparam(-1), gui::lvni_selected), 1);
    EXPECT_EQ(send(id_list, gui::lvm_getitemstate, 1, gui::lvis_selected), gui::lvis_selected);
    EXPECT_NE(image(id_list).pixels, first.pixels) << "the mark and the selection show";
    // The space key ticks the selected row off again; a click on the text
    // only selects.
    send(id_list, gui::wm_char, gui::vk_space);
    EXPECT_EQ(send(id_list, gui::lvm_getitemstate, 1, gui::lvis_stateimagemask), 0x1000);
    click(id_list, 60, tops[2] + row_height / 2);
    EXPECT_EQ(send(id_list, gui::lvm_getitemstate, 2, gui::lvis_stateimagemask), 0x1000);
    EXPECT_EQ(send(id_list, gui::lvm_getnextitem, gui::wparam(-1), gui::lvni_selected), 2);
    EXPECT_EQ(notices, (std::vector<intptr_t>{intptr_t(int32_t(gui::nm_click)), intptr_t(int32_t(gui::nm_click))}));

    // A double click is told as such.
    click(id_list, 60, tops[0] + row_height / 2, 2);
    EXPECT_EQ(notices.back(), intptr_t(int32_t(gui::nm_dblclk)));
    EXPECT_EQ(send(id_list, gui::lvm_getnextitem, gui::wparam(-1), gui::lvni_selected), 0);

    // Selecting by message moves the one selection; emptying the list
    // clears it.
    gui::lv_item_w select;
    select.state = select.state_mask = gui::lvis_selected;
    send(id_list, gui::lvm_setitemstate, 5, reinterpret_cast<gui::lparam>(&select));
    EXPECT_EQ(send(id_list, gui::lvm_getnextitem, gui::wparam(-1), gui::lvni_selected), 5);
    EXPECT_EQ(send(id_list, gui::lvm_getitemstate, 0, gui::lvis_selected), 0);
    EXPECT_EQ(send(id_list, gui::lvm_deleteallitems), 1);
    EXPECT_EQ(send(id_list, gui::lvm_getitemcount), 0);
    EXPECT_EQ(send(id_list, gui::lvm_getnextitem, gui::wparam(-1), gui::lvni_selected), -1);
    EXPECT_TRUE(band_tops(image(id_list)).empty());
}

// A drop-down combo box's template height is its list's: even a template
// of 8 units (13 pixels) gets a selection field its text fits in.
TEST_F(dialog_scroll, a_drop_down_combo_box_is_its_selection_field)
{
    gui::rect r;
    ASSERT_TRUE(gui::get_window_rect(gui::get_dlg_item(window, id_short_combo), &r));
    EXPECT_EQ(gui::rect_height(r), 21);
    send(id_short_combo, gui::cb_addstring, 0, reinterpret_cast<gui::lparam>(u"Ethernet"));
    send(id_short_combo, gui::cb_setcursel, 0);
    const gui::screen_image field = image(id_short_combo);
    const int32_t w = gui::rect_width(field.area), h = gui::rect_height(field.area);
    int32_t bottom = -1;
    for (int32_t y = 1; y < h - 1; ++y)
        for (int32_t x = 1; x < w - 1; ++x)
            if (ink(field.pixels[size_t(y * w + x)])) bottom = y;
    EXPECT_GT(bottom, 4) << "the text shows";
    EXPECT_LT(bottom, h - 2) << "the text ends above the frame";
}

// A click on the field drops the list below it with the current item
// checked; another item chosen there becomes the selection and the dialog
// hears of it, the same one changes nothing.
TEST_F(dialog_scroll, a_click_drops_the_combo_box_list)
{
    for (const char16_t* text : {u"English", u"Deutsch", u"suomi"})
        send(id_short_combo, gui::cb_addstring, 0, reinterpret_cast<gui::lparam>(text));
    send(id_short_combo, gui::cb_setcursel, 1);   // English, sorted after Deutsch
    gui::headless_menu_reset();
    gui::headless_menu_script({{u"suomi"}, {u"suomi"}});
    click(id_short_combo, 20, 10);
    EXPECT_EQ(gui::window_text(gui::get_dlg_item(window, id_short_combo)), u"suomi");
    EXPECT_EQ(commands, std::vector<uint32_t>{gui::cbn_selchange});
    click(id_short_combo, 20, 10);
    EXPECT_EQ(commands.size(), 1u) << "the same item again";
    const std::vector<gui::menu_track_record> tracks = gui::headless_menu_tracks();
    ASSERT_EQ(tracks.size(), 2u);
    ASSERT_EQ(tracks[0].items.size(), 3u);
    EXPECT_EQ(tracks[0].items[0].text, u"Deutsch");
    EXPECT_TRUE(tracks[0].items[1].checked) << "English, the selection then";
    EXPECT_TRUE(tracks[1].items[2].checked);
    gui::rect r;
    gui::get_window_rect(gui::get_dlg_item(window, id_short_combo), &r);
    EXPECT_EQ(tracks[0].at.x, r.left);
    EXPECT_EQ(tracks[0].at.y, r.bottom) << "below the field";
    gui::headless_menu_reset();
}

}  // namespace
