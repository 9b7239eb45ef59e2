// meta_dump_schedule.h: metadata dumps into their own file: the daily
// scheduler with its random draw, the start and completion of a dump
// (_meta_dump.txt renamed to meta_dump.txt), the size watch, and the
// qualification of the line that the TCP tracker checks on request.
#pragma once

#include <cstdint>

namespace cl {
class tracer;
}

// The scheduler's timer job: armed once by the settings load, then it
// re-arms itself for a random second of the next day (sooner while regular
// dumping is on or the line is not qualified yet).
void meta_dump_timer();
// The random draw against "meta_dump_freq" (parts per million).
bool meta_dump_due();
// Starts a dump into _meta_dump.txt for "meta_dump_dur" seconds and at most
// about "meta_dump_size" bytes; messages go to out, or to the error trace.
void meta_dump_activate(cl::tracer* out);
// Completes a running dump: dump.txt restored, the file renamed to
// meta_dump.txt.
void meta_dump_finish(cl::tracer* out);
// The size watch (every 5 s while a dump runs).
void meta_dump_stop_timer();
// Unload: the scheduler, the end timer and the size watch are cancelled.
void meta_dump_stop_timers();
// A dump to its own file runs (its counting sink is in the dump list).
bool meta_dump_running();

// Qualification of the line. The scheduler requests a check; the TCP
// tracker, on its next segment while the request stands, hands the port
// keeper's figures to meta_dump_check, which clears the request and
// qualifies the line when they show a line in real use.
bool meta_dump_check_requested();
void meta_dump_check(bool time_used_authoritative, uint64_t time_used_s, uint64_t volrx, uint64_t voltxraw,
                     uint32_t calibrated);
bool meta_dump_qualified();
// Tests: back to the state of a fresh load (not qualified, no request).
void meta_dump_schedule_reset();
