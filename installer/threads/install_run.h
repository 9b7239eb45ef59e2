// install_run.h: the state of one run of the install thread and what its
// stages share: the marks, the bar, the task text, the log lines, the
// progress string, and the endings with and without undo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "installer/actionlog/action_log_store.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/data_dir_tasks.h"
#include "installer/wizard/progress_page.h"
#include "installer/wizard/wizard_data.h"
#include "platform/win32/sync/handle_table.h"

namespace setup {

// The thread's exit code of every ending but the completed installation.
inline constexpr uint32_t install_failed = 0xFFFFFFFF;
inline constexpr char install_failed_banner[] = "**********     INSTALL FAILED     **********\n";

// Driver result codes 2 and 3: done or failed, either with a restart needed.
inline bool needs_restart(uint32_t code) { return code == 2 || code == 3; }

// A stage's outcome: nothing when the installation goes on, else the
// thread's exit code.
using stage_result = std::optional<uint32_t>;

class install_run {
public:
    explicit install_run(progress_context& context);
    ~install_run();
    install_run(const install_run&) = delete;
    install_run& operator=(const install_run&) = delete;

    // The stage conventions.
    void stage(std::string_view mark);
    void bar(int32_t percent);
    void task(const char* key);
    // The text used as a format whose "%?" is the product's name.
    void task_with_product(const char* key);
    static void trace(std::string_view line);
    void tag(std::string_view marker);
    void mailslot_tag();
    // The page gave this thread up: it stops at the next step.
    bool given_up() const;

    // "inst\x": the installation directory, a backslash, and x.
    std::u16string in_inst(std::u16string_view name) const;
    bool reports_allowed() const { return data.usage_stats; }
    int32_t metadata_choice() const { return data.usage_metadata ? 1 : 0; }
    void fail() { set_success(false); }
    void set_success(bool value);
    void set_reboot_needed();
    // True when the cancel event is signalled now.
    bool cancelled();
    void reset_cancel();
    void close_cancel_event();
    // Posts the button to the sheet (a silent run has none).
    void press(uint32_t button);

    // The endings.
    uint32_t ending_f(int32_t report_code, std::u16string result_text);
    uint32_t ending_n();
    uint32_t ending_r(int32_t report_code);
    // Undo of everything recorded so far.
    void rollback();
    // After a failed driver installation or start of the tray program:
    // nothing when the installation goes on, else the exit code.
    stage_result driver_failure(uint32_t code, const std::u16string& error_text);
    stage_result daemon_failure(const std::u16string& error_text);
    // The driver installed but the installation abandoned: the report, the
    // driver removed when asked, the undo; stages "<prefix>_uninstalling_driver"
    // and "<prefix>_rollback".
    uint32_t abandon(int32_t report_code, std::string_view stage_prefix, bool remove_driver);
    // Closes the cancel event, presses the failure ending's button and
    // gives the failure's exit code.
    uint32_t leave_failed();
    // The action log under the product key's "Installer".
    void save_action_log();
    std::u16string saved_log_key() const;

    progress_context& context;
    wizard_data& data;
    install_settings& s;
    win::handle cancel_event = nullptr;
    win::handle mailslot = nullptr;
    std::string progress;           // the markers of what happened, 8-bit
    bool update = false;            // an existing installation is replaced
    bool without_driver = false;    // the driver failed and the installation went on
    saved_file_list saved;
    action_log log;
    std::u16string pd;              // the program-data directory, with a trailing backslash
};

// The stages before the first recorded change and those after it.
stage_result prepare_machine(install_run& run);
uint32_t install_product(install_run& run);

}  // namespace setup
