// menu_fixture.h: the tray menus on the headless screen of a test machine
// root: the package's language files loaded, the main window with the
// menus' hook, a control device that answers from a table, the test
// remote-access library, and scripted menu loops whose offers the test
// reads back.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/net/tests/fake_rasapi.h"
#include "demon/actions/skin_values.h"
#include "demon/main/tests/tray_fixture.h"
#include "demon/menus/main_menu.h"
#include "demon/menus/menu_actions.h"
#include "demon/menus/win_settings_menu.h"
#include "platform/gui/headless_menu.h"
#include "platform/gui/menu.h"
#include "platform/gui/message_box_indirect.h"
#include "platform/gui/window_system.h"

namespace menu_test {

using items = std::vector<gui::menu_item_record>;

struct tray_menus : tray_test::tray_fixture {
    drvcall_test::fake_control_device device;
    ras_test::fake_rasapi ras;
    std::mutex lock;
    std::map<std::u16string, std::u16string> replies;

    tray_menus()
    {
        gui::headless_menu_reset();
        device.on_text = [this](std::u16string_view command) {
            std::lock_guard<std::mutex> g(lock);
            auto it = replies.find(std::u16string(command));
            return drvcall_test::text_answer(it == replies.end() ? u"" : it->second);
        };
        EXPECT_TRUE(load_language_files());
        cl::register_popup_menu_hooks(demon::main_popup_menu(), make_main_window());
        demon::reset_status_view();
    }
    ~tray_menus() override
    {
        cl::popup_menu::clear_all();
        pump();
        demon::reset_status_view();
        demon::tray().test_allowed = false;
        demon::skin_test_running = false;
        demon::ras_entry_list().clear();
    }
    void reply(std::u16string command, std::u16string text)
    {
        std::lock_guard<std::mutex> g(lock);
        replies[command] = text;
    }
    bool open_driver() { return demon::tray_driver().open(demon::tray_device_name); }
    static void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
    }
    // Shows the tray menu once with the path (submenus to open, then the
    // item to choose; empty dismisses), runs the choice and answers what the
    // menu offered.
    items show(std::vector<std::u16string> path = {})
    {
        gui::headless_menu_script({path});
        demon::show_main_menu(demon::tray().main_window->hwnd);
        pump();
        const auto tracks = gui::headless_menu_tracks();
        return tracks.empty() ? items{} : tracks.back().items;
    }
    static const gui::menu_item_record* find(const items& list, std::u16string_view text)
    {
        for (const auto& i : list)
            if (!i.separator && i.text == text) return &i;
        return nullptr;
    }
    static std::vector<std::u16string> texts(const items& list)
    {
        std::vector<std::u16string> out;
        for (const auto& i : list) out.push_back(i.separator ? u"-" : i.text);
        return out;
    }
    static std::vector<std::u16string> defaults(const items& list)
    {
        std::vector<std::u16string> out;
        for (const auto& i : list)
            if (i.is_default) out.push_back(i.text);
        return out;
    }
    void answer_boxes(int answer)
    {
        tray_test::write_file(root.path() / "message_box_answer", std::to_string(answer) + "\n");
    }
    std::vector<std::u16string> sent() { return device.commands(); }
};

}  // namespace menu_test
