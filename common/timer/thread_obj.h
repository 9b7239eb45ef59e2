// thread_obj.h: the owner of one worker thread (a system thread in the driver,
// a Win32 thread in the programs) that starts it, asks it to stop and waits
// for its end; and the identity of whoever runs code right now.
#pragma once

#include <cstdint>

#include "common/sync/event.h"

#if KORVALUNE_KERNEL
#include "platform/nt/dispatcher.h"
#else
#include "platform/win32/sync/handle_table.h"
#endif

namespace cl {

// Who runs the calling code: in the driver the address of the current kernel
// thread (even), or inside a DPC the processor number × 2 + 1 (odd); in the
// programs the thread id. Never 0.
uint64_t current_executor_id() noexcept;

using thread_hook = void (*)();

#if !KORVALUNE_KERNEL
// The programs' build of the thread object, chosen once at a program's
// start (velkond keeps the library's): start_thread returns only once the
// new thread has begun, and stop_thread waits for the thread's end up to
// its time-out before it tries to end it. The stop event stays set after a
// stop, so an object started again skips its work and both hooks.
void thread_obj_use_program_build(bool on);
bool thread_obj_program_build();
#endif

class thread_obj {
public:
    thread_obj() = default;
    // Owners stop their thread first; the destructor does not.
    virtual ~thread_obj();
    thread_obj(const thread_obj&) = delete;
    thread_obj& operator=(const thread_obj&) = delete;

    // The thread's work.
    virtual void run() = 0;
    // Called by stop_thread after the stop event is set; a derived class
    // wakes its thread here.
    virtual void request_stop() {}

    // Starts the thread unless one exists. The stop, started (and exited)
    // events are reset first, so that a thread object stopped earlier runs
    // again. The driver's start waits until the thread runs; the programs'
    // does not.
    void start_thread();
    // Sets the stop event, calls request_stop and waits for the thread to
    // end, then forgets it. A thread is never abandoned while it may still
    // touch this object: the driver traces a line when the thread has not
    // ended within ms and then waits on; the programs wait without limit for
    // a thread that has begun to run. Must not run on the thread it stops.
    void stop_thread(uint32_t ms);
    bool has_thread() const { return thread != nullptr; }
    // Priority of the thread (kernel priority in the driver, Win32 relative
    // priority in the programs); false without a thread.
    bool set_thread_priority(int32_t priority);

    // Run on the thread around run(); null unless the owner sets them.
    thread_hook before_run = nullptr;
    thread_hook after_run = nullptr;

protected:
    bool stop_requested() { return stop_event.is_signalled(); }
    // What a wait for the end of the thread waits on; null without a thread.
    void* thread_waitable() const;
    event started_event;
#if !KORVALUNE_KERNEL
    event exited_event;
#endif
    event stop_event;

private:
    static void thread_proc(thread_obj* self);
#if KORVALUNE_KERNEL
    nt::kthread* thread = nullptr;   // referenced
#else
    win::handle thread = nullptr;
#endif
};

}  // namespace cl
