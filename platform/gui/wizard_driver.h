// wizard_driver.h: the test driver of property sheets on the headless
// screen: a script of user actions taken whenever the sheet's thread is
// idle, answers to its message boxes in order, and a transcript of what each
// step saw (the page, header texts, controls, the wizard's buttons).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/window_types.h"

namespace gui {

struct wizard_action {
    enum class kind { press, tick, choose, click_link, call, wait_until, browse } k = kind::press;
    int32_t id = 0;                    // button or control id
    std::u16string text;               // the combo text to choose
    std::function<void()> run;         // call: run on the sheet's thread
    std::function<bool()> condition;   // wait_until: checked while the sheet takes messages

    static wizard_action press(int32_t button) { return {kind::press, button, {}, {}, {}}; }
    static wizard_action tick(int32_t control) { return {kind::tick, control, {}, {}, {}}; }
    static wizard_action choose(int32_t control, std::u16string text)
    {
        return {kind::choose, control, std::move(text), {}, {}};
    }
    static wizard_action click_link(int32_t control) { return {kind::click_link, control, {}, {}, {}}; }
    static wizard_action call(std::function<void()> f) { return {kind::call, 0, {}, std::move(f), {}}; }
    static wizard_action wait_until(std::function<bool()> f) { return {kind::wait_until, 0, {}, {}, std::move(f)}; }
    // Clicks the control; the folder browser it opens answers with the
    // folder, or is cancelled when the folder is empty.
    static wizard_action browse(int32_t control, std::u16string folder)
    {
        return {kind::browse, control, std::move(folder), {}, {}};
    }
};

struct control_snapshot {
    int32_t id = 0;
    std::u16string class_name;
    std::u16string text;
    bool visible = false;
    bool enabled = false;
    uint32_t check = 0;
    int32_t position = 0;
    void* image = nullptr;
};

struct page_snapshot {
    int32_t page = -1;                 // index of the active page
    std::u16string header_title, header_subtitle;
    std::vector<control_snapshot> controls;
    // Shown and enabled.
    bool back = false, next = false, finish = false, cancel = false;
    const control_snapshot* control(int32_t id) const
    {
        for (const control_snapshot& c : controls)
            if (c.id == id) return &c;
        return nullptr;
    }
};

struct message_box_record {
    std::u16string text, caption;
    uint32_t type = 0;
    int32_t answer = 0;
};

struct wizard_transcript {
    std::vector<page_snapshot> steps;  // one before each action and one at the end
    std::vector<message_box_record> boxes;
    std::vector<std::u16string> browser_titles;   // each folder browser shown, by its title
    bool script_ran_out = false;       // the sheet was still open when the script ended
    bool wait_failed = false;          // a wait_until did not come true within its bound
};

// The next property sheet of this process runs this script; message boxes
// take the answers in order (past the last: the platform's box).
void wizard_driver_start(std::vector<wizard_action> script, std::vector<int32_t> box_answers);
// Ends the driver and hands over its transcript.
wizard_transcript wizard_driver_finish();
// What the sheet shows now (the sheet's thread only).
page_snapshot wizard_snapshot(hwnd sheet);

// The folder browser's dialog (SHBrowseForFolderW): true with the chosen
// folder, false when it was cancelled. A wizard driver's browse step
// answers it; else the X11 screen shows the dialog (folder_browser.h), as
// does the headless screen while a test's dialog driver runs and no wizard
// script does. Otherwise it is cancelled.
bool folder_browser_dialog(hwnd owner, std::u16string_view title, std::u16string& folder);

}  // namespace gui
