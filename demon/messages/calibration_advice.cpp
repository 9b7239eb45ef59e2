// calibration_advice.cpp: the after-calibration advice, its delayed user
// message, its desktop link and the count of openings.
#include "demon/messages/calibration_advice.h"

#include <atomic>
#include <string>

#include "common/dll/dll_cache.h"
#include "common/format/tformat.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "demon/actionlog/action_log.h"
#include "demon/main/branding.h"
#include "demon/main/tray_start.h"
#include "demon/main/tray_state.h"
#include "demon/messages/user_messages.h"

namespace demon {

namespace {

// Decides by the version stored under ts_advice whether advice is due, and counts every call
// whether it is or not. When due, the version is saved first, then a one-shot job for the user
// message is queued and the desktop link made. The job slot is shared with
// cancel_calibration_advice, and the counter is atomic so that it can be read and reset from other
// threads.
cl::timer_handle advice_job{nullptr};
std::atomic<int32_t> openings{0};

}  // namespace

void show_calibration_advice()
{
    tray_state& t = tray();
    const branding_values& b = branding();
    std::u16string previous;
    t.user_ini.get_string(u"All", u"ts_advice", previous);
    // Any difference counts, an older version or an empty entry included.
    if (previous != b.version2) {
        cl::trace_format(&cl::msg_tracer, "file='%?', tsa='%?', vsn='%?'\n", t.user_ini.file_name, previous,
                         b.version2);
        t.user_ini.put_string(u"All", u"ts_advice", b.version2, false);
        {
            // Written to disk at once, so the advice is not repeated if the program ends before
            // the next regular write.
            cl::mutex_auto guard(&t.user_ini.lock);
            t.user_ini.write_back(guard);
        }
        // Carries the old version along, as in "?p=1&tsa=13.09"; on a first run it ends in
        // "&tsa=".
        const std::u16string tail = b.url_param_suffix + u"&tsa=" + previous;
        const std::u16string link = ml_text("after_calibration") + tail;
        const std::u16string message = ml_text("after_calibration_new") + tail;
        // A job still pending in the slot stays; this request is dropped.
        cl::add_timer(
                &cl::slow_timer, &advice_job, [message, link] { show_user_message(message, link); },
                calibration_advice_delay_ms, cl::timer_one_shot);
        if (b.desktop_link_calibrate) {
            action_log log;   // the recorded link is not kept
            log.create_desktop_link(calibration_link_name, message, u"", u"", u"", cl::system_dir() + u"user32.dll",
                                    4);
        }
    }
    // Counted before comparing: with a limit of 1000, call 1001 is the first to restart.
    if (++openings > calibration_openings_before_restart) {
        t.restart = true;
        exit_program();
    }
}

void cancel_calibration_advice() { cl::cancel_timer(&advice_job, true); }

int32_t calibration_openings() { return openings; }

void reset_calibration_openings() { openings = 0; }

}  // namespace demon
