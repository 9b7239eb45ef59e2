// meta_dump_schedule.cpp: the metadata dump's scheduler, its random draw,
// the start, size watch and completion of a dump to its own file, and the
// line's qualification flags.
#include "driver/analyze/meta_dump_schedule.h"

#include <atomic>
#include <string>

#include "common/file/file_os.h"
#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/text/number_scan.h"
#include "common/time/packed_time.h"
#include "common/timer/passive_timer.h"
#include "common/trace/tracer.h"
#include "driver/analyze/meta_dump.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"

namespace {

constexpr const char16_t* section = u"all";
// The range of the draw: x below 714025 times y below 312500.
constexpr uint64_t draw_range = 223132812500ull;

cl::timer_handle end_timer{nullptr};
cl::timer_handle size_watch{nullptr};
std::atomic<uint32_t> size_limit{0};
std::atomic<bool> qualified{false};
std::atomic<bool> check_request{false};

uint32_t step_y(uint32_t& y)
{
    y = uint32_t((uint64_t(y) * 741 + 66037) % 312500);
    return y;
}

// Both words advanced; the draw below draw_range.
uint64_t next_draw()
{
    const uint32_t x = random_step(meta_random[0]);
    const uint32_t y = step_y(meta_random[1]);
    return uint64_t(x) * 312500 + y;
}

// A key of section "all" of global.ini; 0 when missing.
int64_t read_key(const char16_t* key)
{
    global_settings* gs = the_global_settings();
    std::u16string text;
    if (!gs || !gs->ini || !gs->ini->get_string(section, key, text))
        return 0;
    return cl::str_to_int64(text, false);
}

cl::tracer* where(cl::tracer* out)
{
    return out ? out : &cl::error_tracer;
}

std::u16string data_file(const char16_t* name)
{
    const std::u16string* directory = program_data_dir();
    return (directory ? *directory : std::u16string()) + name;
}

void arm_scheduler(uint64_t delay_ms)
{
    if (global_settings* gs = the_global_settings())
        cl::add_timer(slow_timer(), &gs->meta_timer, meta_dump_timer, delay_ms, cl::timer_one_shot, true);
}

}  // namespace

bool meta_dump_running()
{
    global_settings* gs = the_global_settings();
    return gs && cl::tracer_contains(&gs->dump_list, &gs->meta_count);
}

bool meta_dump_due()
{
    const uint64_t r = next_draw();
    const uint64_t f = uint64_t(read_key(u"meta_dump_freq"));
    return r * 1000000 / draw_range < f;
}

void meta_dump_timer()
{
    global_settings* gs = the_global_settings();
    if (!gs)
        return;
    const uint32_t now = cl::time_now_value(true);
    const uint32_t day = now / 86400 * 86400;
    if (gs->send_usage_metadata) {
        if (gs->dump_flags() != 0) {
            cl::trace_write(&cl::error_tracer, "meta_dump: can't activate, regular dumping is on\n");
            arm_scheduler(1800000);
            return;
        }
        if (!qualified.load()) {
            check_request.store(true);
            arm_scheduler(21600000);
            return;
        }
        const uint32_t last = uint32_t(read_key(u"meta_dump_last"));
        if (int32_t(last - day + 31536000u) < 0 && meta_dump_due()) {
            meta_dump_activate(nullptr);
            if (gs->ini)
                gs->ini->set_uint(section, u"meta_dump_last", day, true);
        }
    }
    // A random second of the next day.
    const uint64_t r = next_draw();
    const uint64_t second = r * 86400 / draw_range;
    arm_scheduler((second + day - now + 86400) * 1000);
}

void meta_dump_activate(cl::tracer* out)
{
    global_settings* gs = the_global_settings();
    if (!gs)
        return;
    if (meta_dump_running()) {
        cl::trace_write(where(out), "meta_dump already running.\n");
        return;
    }
    const uint32_t d = uint32_t(read_key(u"meta_dump_dur"));
    const uint32_t s = uint32_t(read_key(u"meta_dump_size"));
    if (d == 0 || s == 0) {
        cl::trace_write(where(out), "meta_dump has no settings!\n");
        return;
    }
    gs->meta_active = true;
    meta_dump_reset_header();

    // dump.txt's writer moves to the dump's own file: no old file, no limit.
    // A write-out of its flush job ends first, so that the flush below
    // writes everything to the old file.
    gs->dump_trace.cancel_flush_timer();
    gs->dump_trace.flush(false);
    gs->dump_trace.discard_buffer(false);
    const std::u16string file = data_file(u"_meta_dump.txt");
    cl::remove_file(file);
    gs->dump_trace.set_file_name(file);
    gs->dump_trace.clear_old_name();

    gs->meta_count = cl::count_data_trace();
    cl::tracer_add(&gs->dump_list, &gs->meta_count);
    size_limit.store(s);

    cl::add_timer(fast_timer(), &size_watch, meta_dump_stop_timer, 5000, 0, true);
    cl::add_timer(slow_timer(), &end_timer, [] { meta_dump_finish(nullptr); }, uint64_t(d) * 1000,
                  cl::timer_one_shot, true);
    cl::trace_write(where(out), cl::format("meta_dump: activated for %? secs and %? kb\n", d, s / 1024));
}

void meta_dump_stop_timer()
{
    global_settings* gs = the_global_settings();
    if (gs && meta_dump_running() && gs->meta_count.total() > size_limit.load())
        meta_dump_finish(nullptr);
}

void meta_dump_finish(cl::tracer* out)
{
    global_settings* gs = the_global_settings();
    if (!gs)
        return;
    gs->meta_active = false;
    if (!meta_dump_running()) {
        cl::trace_write(where(out), "meta_dump not running.\n");
        return;
    }
    cl::tracer_remove(&gs->dump_list, &gs->meta_count);
    // As at the start: no write-out still holds the file when it is renamed.
    gs->dump_trace.cancel_flush_timer();
    gs->dump_trace.flush(false);
    gs->dump_trace.discard_buffer(false);
    gs->dump_trace.set_file_name(data_file(u"dump.txt"));
    gs->dump_trace.set_old_file(data_file(u"dump_old.txt"), gs->max_dump_size);

    // The reader picks up only a complete file.
    const std::u16string done = data_file(u"meta_dump.txt");
    cl::remove_file(done);
    uint32_t error = 0;
    cl::replace_file(data_file(u"_meta_dump.txt"), done, error);

    cl::cancel_timer(&size_watch, true);
    cl::trace_write(where(out), cl::format("meta_dump: %? kb dumped\n", gs->meta_count.total() / 1024));
}

void meta_dump_stop_timers()
{
    if (global_settings* gs = the_global_settings())
        cl::cancel_timer(&gs->meta_timer, true);
    cl::cancel_timer(&end_timer, true);
    cl::cancel_timer(&size_watch, true);
}

bool meta_dump_check_requested()
{
    return check_request.load(std::memory_order_relaxed);
}

void meta_dump_check(bool time_used_authoritative, uint64_t time_used_s, uint64_t volrx, uint64_t voltxraw,
                     uint32_t calibrated)
{
    if (!check_request.exchange(false))
        return;
    if (time_used_authoritative && time_used_s > 86400 && volrx > 104857600 && voltxraw > 10485760 &&
        calibrated >= 95)
        qualified.store(true);
}

bool meta_dump_qualified()
{
    return qualified.load();
}

void meta_dump_schedule_reset()
{
    qualified.store(false);
    check_request.store(false);
    size_limit.store(0);
}
