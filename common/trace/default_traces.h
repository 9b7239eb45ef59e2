// default_traces.h: the default sinks of a driver or program (debugger
// output, trace file, console streams), their construction and destruction
// in the order the static-object tables give, and their wiring into the
// three tracer lists.
#pragma once

#include <new>

#include "common/sync/build.h"
#include "common/trace/console_trace.h"
#include "common/trace/file_trace.h"
#include "common/trace/lined_trace.h"

namespace cl {

// Room for one static object that an initialiser table builds and the exit
// list destroys, in an order that the tables decide rather than the order of
// the source files.
template <typename T>
class static_slot {
public:
    constexpr static_slot() = default;
    static_slot(const static_slot&) = delete;
    static_slot& operator=(const static_slot&) = delete;

    template <typename... A>
    T* construct(A&&... args)
    {
        if (!built) {
            new (storage) T(static_cast<A&&>(args)...);
            built = true;
        }
        return get();
    }
    void destroy()
    {
        if (built) {
            built = false;
            std::launder(reinterpret_cast<T*>(storage))->~T();
        }
    }
    // Null while not built.
    T* get() { return built ? std::launder(reinterpret_cast<T*>(storage)) : nullptr; }
    T* operator->() { return get(); }
    explicit operator bool() const { return built; }

private:
    alignas(T) unsigned char storage[sizeof(T)] = {};
    bool built = false;
};

extern static_slot<debug_trace> default_debug_trace;   // empty prefix
extern static_slot<file_trace> default_file_trace;
extern console_trace default_console_trace;             // on no list by default
extern stdout_trace default_stdout_trace;
extern stderr_trace default_stderr_trace;

// Static-object entries, in load order: the debug trace, the file trace on
// the timer of its flush job ("slow"), then the wiring. Destruction runs in
// reverse; each destroy takes its sink off every list first.
void default_debug_trace_construct();
void default_debug_trace_destroy();
void default_file_trace_construct(passive_timer* timer);
void default_file_trace_destroy();
// Sizes the default file trace's ring (256 KiB, up to 16 MiB, written at 128
// KiB), turns on time stamps with milliseconds, adds the sinks to the lists
// (errors: debugger output and file; trace and file-only: file; in a console
// program also standard output to the trace and standard error to the
// errors), in the driver writes the start-of-run separator (an empty line, 64
// '-', an empty line) to the file-only list, and moves the fallback buffer's
// text to the trace list.
void trace_setup_defaults();
// The exit callback registered right after trace_setup_defaults: writes the
// default file trace out and cancels its flush job.
void trace_setup_defaults_exit();
// The terminator entry: writes what the default file trace still holds and
// stops it for good.
void file_trace_flush_hook();

#if !KORVALUNE_KERNEL
// The programs' load and unload of all of the above, the file trace on the
// "slow" timer; load registers file_trace_flush_hook to run at exit. The
// timers must exist before load and outlive unload.
void trace_defaults_load();
void trace_defaults_unload();
#endif

}  // namespace cl
