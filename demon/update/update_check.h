// update_check.h: the tray program's update check: the periodic job that
// reads the maker's versions document at most every three days (or on
// request), applies the server-driven settings and the news item, and
// announces a newer release or opted-in beta by a toast and the upgrade
// window; and the update submenu's commands.
#pragma once

#include <cstdint>
#include <string>

#include "common/timer/base_timer.h"
#include "demon/update/thread_set.h"
#include "demon/update/update_env.h"
#include "demon/update/upgrade_dialogs.h"

namespace demon {

inline constexpr uint64_t update_check_period_ms = 300000;
inline constexpr int64_t update_check_interval_s = 259200;

class update_service {
public:
    // The environment must outlive the service.
    explicit update_service(const update_env& env);
    // Cancels the job and waits for the checks and downloads.
    ~update_service();
    update_service(const update_service&) = delete;
    update_service& operator=(const update_service&) = delete;

    // The fixed-rate job of 300000 ms on the timer (first run one period
    // from now) that calls update_check_timer(false); cancel ends it,
    // waiting for a run in progress.
    void arm(cl::base_timer* timer);
    void cancel();
    bool armed() const { return job.load() != nullptr; }

    // Raises updated_num to the own version; starts a check on a thread of
    // its own when forced or when the last one is 259200 s old or more.
    void update_check_timer(bool force);
    // One check (the thread's body).
    void new_version_check_thread(bool force);
    // A toast's action: the announced version is taken as seen, the upgrade
    // window runs, then the release or beta page opens.
    void show_update_result(bool beta);
    void menu_check_update_now();
    void menu_skip_update_version();
    void toggle_update_beta();
    // Waits for the checks started so far.
    void wait_checks();

    upgrade_dialogs& dialogs() { return upgrade; }
    uint32_t own_number() const { return own; }

private:
    void write(std::u16string_view key, std::u16string_view value);
    std::u16string read(std::u16string_view key);
    std::u16string result_link(bool beta);

    const update_env& env;
    uint32_t own = 0;
    cl::timer_handle job{nullptr};
    upgrade_dialogs upgrade;
    thread_set checks;
};

}  // namespace demon
