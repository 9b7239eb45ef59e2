// install_fixture.h: the install thread run on the test's thread against a
// package in C:\pkg of a fresh machine root: a recording progress page (the
// bar's positions, the task texts and the buttons pressed on its sheet), a
// test velkond that answers chosen codes and writes chosen tags into setup's
// mailslot, language texts that read as their keys, and registry and file
// helpers.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/http_client/tests/loopback_server.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/text/utf8.h"
#include "installer/actionlog/action_log_store.h"
#include "installer/main/command_line.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/driver_calls.h"
#include "installer/tasks/status_report.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "installer/threads/install_run.h"
#include "installer/threads/install_thread.h"
#include "installer/wizard/progress_page.h"
#include "installer/wizard/tests/scoped_texts.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/win32/mailslot/mailslot.h"

// What the test velkond answers and saw; the library finds it through this
// exported pointer (the copy the thread loads is one the test never loads).
using velkond_behaviour_fn = uint32_t(const char* export_name, const char16_t* dir, const char16_t* log,
                                      uint64_t caller);
extern "C" velkond_behaviour_fn* test_velkond_behaviour;

struct velkond_script {
    uint32_t install_code = 0, uninstall_code = 0;
    std::string install_tag;   // written into setup's mailslot by the install export
    int installs = 0, uninstalls = 0;
    std::function<void()> during_install;   // runs inside the install export
};
velkond_script& velkond();

// The page the thread reports to, and the sheet it presses buttons on.
struct recording_page {
    std::vector<int32_t> bars;
    std::vector<std::u16string> tasks;
    gui::hwnd sheet = nullptr, page = nullptr, bar = nullptr, text = nullptr;

    recording_page();
    ~recording_page();
    recording_page(const recording_page&) = delete;
    recording_page& operator=(const recording_page&) = delete;
    // The buttons posted to the sheet since the last call.
    std::vector<uint32_t> pressed();
};

// The maker's status service on loopback, trusted by the machine root, for
// the reports the thread sends.
struct report_server {
    http_test::tls_server server;

    report_server();
    ~report_server();
    report_server(const report_server&) = delete;
    report_server& operator=(const report_server&) = delete;
    bool running() const { return server.running(); }
    // The targets of the reports received, in order.
    std::vector<std::string> reports();
};

struct install_fixture : setup_fixture {
    setup::install_settings saved_settings = setup::settings();
    setup::command_line_flags saved_flags = setup::cmdline_flags();
    scoped_texts texts{"product", "task_flush_registry", "task_restore_point", "task_hangup",
                       "task_uninstall_mordat", "task_stop_daemon", "task_uninstall_old", "task_copy",
                       "task_webview2_dl", "task_webview2_inst", "task_desktop_link", "task_program_group",
                       "task_registry", "task_driver", "task_daemon", "err_uninst_old", "err_uninst_daemon",
                       "err_driver_inst", "err_daemon_start", "err_write_lock", "err_write_lock_process",
                       "finish_uninst_driver_reboot", "finish_tumots_disabled", "query_inst_reboot",
                       "query_driver_err_abort", "install_wizard_name", "varo_pg_name", "pg_console", "pg_start",
                       "pg_uninstall", "pg_www", "err_create_process"};
    recording_page page;
    setup::wizard_sheet sheet{u"Setup", nullptr, nullptr};
    setup::wizard_data data;
    setup::progress_context context;
    win::handle cancel = nullptr;

    install_fixture();
    ~install_fixture() override;

    // Runs the thread as the progress page does; its exit code.
    uint32_t run();
    // The same while another thread moves the clock, so that the thread's
    // waits and time limits pass.
    uint32_t run_while_clock_moves();
    // The package's install.ini: [Installer] and the list sections given.
    void package_ini(const std::string& sections);
    // The package's program files as the build makes them (the test velkond
    // as velkond.dll).
    void package_files();
    // An installation found by the wizard loop: its folder, version, build.
    void existing(const std::u16string& dir, uint32_t version, uint32_t build);

    static std::u16string value(const std::u16string& key, const char16_t* name, win::hkey root = win::hkey_local_machine);
    static bool key_exists(const std::u16string& key, win::hkey root = win::hkey_local_machine);
    // The records of the saved action log under the key.
    static std::deque<setup::action_record> saved_log(const std::u16string& key);
    std::string boxes();
    // The progress string as the breadcrumb "ps" holds it (URL-escaped).
    static std::string progress_string();
    static constexpr char16_t inst[] = u"C:\\Program Files\\Korvalune";
    static constexpr char16_t product_key[] = u"Software\\Tumo\\Korvalune\\13.10";
    static constexpr char16_t brand_key[] = u"Software\\Tumo\\Korvalune";
};
