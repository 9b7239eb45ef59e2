// upgrade_dialogs.h: the upgrade and downgrade confirmation windows, the
// progress window and the thread that downloads the installer of the chosen
// version from the maker's web service and starts it with "-update" or
// "-downgrade" once the whole file is there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/dlgbox/dlgbox_template.h"
#include "demon/update/thread_set.h"
#include "demon/update/update_env.h"
#include "platform/gui/window_types.h"

namespace demon {

// Control ids of the three windows.
inline constexpr int32_t id_upgrade_confirm = 773, id_decline = 774, id_question = 775, id_welcome = 775,
                         id_progress = 776, id_downgrade_confirm = 777, id_icon = 784, id_progress_label = 784,
                         id_system_cancel = 2;
// Posted by the download thread to the progress window: the installer is
// complete, the window ends with 1.
inline constexpr uint32_t wm_download_done = 0x8000 + 0x76;

// The templates of the windows (kept for the dialog's run).
void build_confirm_template(cl::dlgbox_template& t, bool upgrade, std::u16string_view welcome);
void build_progress_template(cl::dlgbox_template& t, bool upgrade);

// The progress of a download in percent: total × 100 / length without
// overflow, 100 once the length is reached, 0 for an unknown length.
uint32_t download_percent(uint64_t total, uint64_t length);

// The welcome text file of the install folder, widened; empty when it
// cannot be read.
std::u16string read_welcome_text(const std::u16string& path);

class upgrade_dialogs {
public:
    explicit upgrade_dialogs(const update_env& env) : env(env) {}
    // Waits for the download threads.
    ~upgrade_dialogs();
    upgrade_dialogs(const upgrade_dialogs&) = delete;
    upgrade_dialogs& operator=(const upgrade_dialogs&) = delete;

    // 1 when confirmed, 0 otherwise (also when no window was shown).
    intptr_t show_upgrade_window();
    intptr_t show_downgrade_window();
    // The progress window for the current mode; true when it ended with a
    // non-zero value (the installer was complete).
    bool run_progress_dialog();
    // Waits until every download thread started so far has ended.
    void wait_downloads();

    // One download's cancellation state, guarded by lock: cancel once the
    // user confirmed it, pause while the question is on screen. Each
    // progress window has its own, so no flag of an earlier download can
    // stop a later one.
    struct control {
        std::mutex lock;
        std::condition_variable wake;
        bool cancel = false;
        bool pause = false;
    };

private:
    struct confirm_context {
        upgrade_dialogs* self;
        bool upgrade;
    };
    struct progress_context {
        upgrade_dialogs* self;
        std::shared_ptr<control> ctl;
    };
    struct download_request {
        std::u16string address, version;
        gui::hwnd window = nullptr, bar = nullptr;
        bool upgrade = true;
        std::shared_ptr<control> ctl;
    };

    intptr_t show_confirm(bool upgrade);
    static intptr_t confirm_proc(gui::hwnd dialog, uint32_t message, gui::wparam w, gui::lparam l);
    static intptr_t ProgressDialogProc(gui::hwnd dialog, uint32_t message, gui::wparam w, gui::lparam l);
    bool init_progress(gui::hwnd dialog, const std::shared_ptr<control>& ctl);
    void download_thread(std::unique_ptr<download_request> request);
    void start_download(std::unique_ptr<download_request> request);

    const update_env& env;
    std::mutex mode_lock;
    bool upgrade_mode = true;
    std::atomic<uint32_t> downloads{0};
    thread_set threads;
};

}  // namespace demon
