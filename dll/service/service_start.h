// service_start.h: the start and stop of the service core, the library use
// count, global.ini and the trace file of the service.
#pragma once

namespace velkond {

// Every start runs every step; the use count only decides whether the
// timer threads start. Returns true.
bool service_start();
void service_stop();

// The first user starts the "slow" (COM-initialised) and "fast" timer
// threads; the last one flushes the trace and stops them.
void lib_enter();
void lib_leave();
// global.ini of the program-data folder, then configure_trace.
void load_global_ini();
// The trace file from [param] trace and max_trace_size.
void configure_trace();
// The trace list's pending lines, then global.ini's pending changes.
void flush_all();

}  // namespace velkond
