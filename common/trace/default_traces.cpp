// default_traces.cpp: the default sinks, their construction and destruction,
// and the wiring of the tracer lists at load.
#include "common/trace/default_traces.h"

#include <cstdlib>
#include <string>

#include "common/table/console.h"
#include "common/timer/global_timers.h"

namespace cl {

// Holds the default sinks and connects them to the tracer lists. The debug and file sinks live in
// slots that stay empty until their construct call, while the console sinks are
// constant-initialised and need none. Wiring must follow construction, because an empty slot
// yields null and is skipped. Teardown takes a sink off the lists before destroying it, so no list
// keeps a dangling pointer.
constinit static_slot<debug_trace> default_debug_trace;
constinit static_slot<file_trace> default_file_trace;
constinit console_trace default_console_trace;
constinit stdout_trace default_stdout_trace;
constinit stderr_trace default_stderr_trace;

namespace {
// The sizes that the wiring gives the default file trace's ring.
constexpr int32_t default_start_size = 0x40000;
constexpr int32_t default_max_size = 0x1000000;
// Half the start size, so write-out is due before the ring reaches the 7/8 fill at which it grows.
constexpr int32_t default_flush_threshold = 0x20000;

void add_built(tracer* list, trace_base* sink)
{
    if (sink)
        tracer_add(list, sink);
}

// Covers all three lists because a sink may have been added to others than the wiring chose.
void remove_everywhere(trace_base* sink)
{
    for (int n = 0; n < 3; ++n)
        tracer_remove(tracer_list(n), sink);
}
}  // namespace

void default_debug_trace_construct() { default_debug_trace.construct(); }

void default_debug_trace_destroy()
{
    // Null when never built or already destroyed, so a repeated call does nothing.
    if (debug_trace* t = default_debug_trace.get())
        remove_everywhere(t);
    default_debug_trace.destroy();
}

// On a built slot this changes nothing: the sink keeps its first timer.
void default_file_trace_construct(passive_timer* timer) { default_file_trace.construct(timer); }

void default_file_trace_destroy()
{
    if (file_trace* t = default_file_trace.get())
        remove_everywhere(t);
    default_file_trace.destroy();
}

void trace_setup_defaults()
{
    file_trace* file = default_file_trace.get();
    if (file) {
        // A new sink has a ring of size 0, so resize allocates the 0x40000 bytes now.
        file->set_buffer(default_start_size, default_max_size, default_flush_threshold, true);
        file->set_time_stamp(true, true);
    }
    add_built(&error_tracer, default_debug_trace.get());
    add_built(&error_tracer, file);
    add_built(&msg_tracer, file);
    add_built(&file_only_tracer, file);
    if constexpr (!kernel_build) {
        // Checked once, at wiring; a console attached later does not add these sinks.
        if (console_attached()) {
            tracer_add(&msg_tracer, &default_stdout_trace);
            tracer_add(&error_tracer, &default_stderr_trace);
        }
    }
    // The driver marks the start of a run in its trace file; the programs
    // leave the start of their trace to the program.
    if constexpr (kernel_build)
        trace_write(&file_only_tracer, "\n\n" + std::string(64, '-') + "\n\n");
    // Comes after the sinks are added, so that they receive the early text; the local string keeps
    // it across the clear.
    std::u16string early = trace_early_text();
    if (!early.empty()) {
        trace_early_clear();
        tracer_write_w(&msg_tracer, early);
    }
}

void trace_setup_defaults_exit()
{
    if (file_trace* t = default_file_trace.get()) {
        // Flush comes first because a full flush that leaves text behind arms the job again.
        t->flush(true);
        t->cancel_flush_timer();
    }
}

void file_trace_flush_hook()
{
    // stop flushes with full off, so no roll-over happens and no job is armed.
    if (file_trace* t = default_file_trace.get(); t && t->pending_bytes() > 0)
        t->stop();
}

#if !KORVALUNE_KERNEL
void trace_defaults_load()
{
    default_debug_trace_construct();
    default_file_trace_construct(&slow_timer);
    trace_setup_defaults();
    // Keeps a second load from registering the hook twice; a failed atexit is tried again at the
    // next load.
    static bool hook_registered = false;
    if (!hook_registered)
        hook_registered = std::atexit(file_trace_flush_hook) == 0;
}

void trace_defaults_unload()
{
    // These two are never destroyed, so they are only unlisted.
    tracer_remove(&msg_tracer, &default_stdout_trace);
    tracer_remove(&error_tracer, &default_stderr_trace);
    default_file_trace_destroy();
    default_debug_trace_destroy();
}
#endif

}  // namespace cl
