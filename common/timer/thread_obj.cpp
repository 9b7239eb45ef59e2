// thread_obj.cpp: starting and stopping the worker thread of either build.
#include "common/timer/thread_obj.h"

#include <atomic>

#include "common/format/format.h"
#include "common/trace/tracer.h"

#if KORVALUNE_KERNEL
#include "platform/nt/irql.h"
#else
#include "platform/win32/sync/thread.h"
#include "platform/win32/sync/wait.h"
#endif

namespace cl {

#if KORVALUNE_KERNEL
uint64_t current_executor_id() noexcept
{
    if (nt::is_dpc_active())
        return uint64_t(nt::current_processor_number()) * 2 + 1;
    return reinterpret_cast<uint64_t>(nt::current_thread());
}
#else
uint64_t current_executor_id() noexcept { return win::get_current_thread_id(); }
#endif

thread_obj::~thread_obj()
{
#if KORVALUNE_KERNEL
    if (thread)
        nt::dereference_thread(thread);
#else
    if (thread)
        win::close_handle(thread);
#endif
}

void thread_obj::thread_proc(thread_obj* self)
{
    self->started_event.set();
    if (!self->stop_event.is_signalled()) {
        if (self->before_run)
            self->before_run();
        self->run();
        if (self->after_run)
            self->after_run();
    }
#if !KORVALUNE_KERNEL
    self->exited_event.set();
#endif
}

#if KORVALUNE_KERNEL
void thread_obj::start_thread()
{
    if (thread)
        return;
    stop_event.reset();
    started_event.reset();
    nt::kthread* t = nullptr;
    if (!nt::success(nt::create_system_thread([this] { thread_proc(this); }, &t)))
        return;   // no thread; nothing is reported
    thread = t;
    started_event.wait();
}

void thread_obj::stop_thread(uint32_t ms)
{
    if (!thread)
        return;
    stop_event.set();
    request_stop();
    int64_t timeout = -int64_t(ms) * 10'000;
    nt::status st = nt::wait_for_single_object(nt::thread_object(thread), &timeout);
    if (st != nt::status::success) {
        trace_error(format("thread_obj::stop_thread: wait returned 0x%08x\n", nt::code(st)));
        // The thread still runs on this object (and its owner): the owner
        // must not go on to free them, so the wait goes on until it ends.
        nt::wait_for_single_object(nt::thread_object(thread), nullptr);
    }
    nt::dereference_thread(thread);
    thread = nullptr;
}

bool thread_obj::set_thread_priority(int32_t priority)
{
    if (!thread)
        return false;
    nt::set_priority_thread(thread, priority);
    return true;
}

void* thread_obj::thread_waitable() const { return thread ? nt::thread_object(thread) : nullptr; }
#else
namespace {
std::atomic<bool> program_build{false};
}  // namespace

void thread_obj_use_program_build(bool on) { program_build = on; }
bool thread_obj_program_build() { return program_build; }

void thread_obj::start_thread()
{
    if (thread)
        return;
    const bool program = program_build;
    if (!program)
        stop_event.reset();
    started_event.reset();
    exited_event.reset();
    win::thread_start_routine entry = [](void* self) -> uint32_t {
        thread_proc(static_cast<thread_obj*>(self));
        return 0;
    };
    win::handle h = win::create_thread(nullptr, 0x40000, entry, this,
                                       win::create_suspended | win::stack_size_param_is_a_reservation, nullptr);
    if (!h)
        return;
    if (win::resume_thread(h) == 0xFFFFFFFF) {
        // Not started: it never runs, so it can be ended at its start.
        win::terminate_thread(h, 0);
        win::close_handle(h);
        return;
    }
    thread = h;
    if (program)
        started_event.wait();
}

void thread_obj::stop_thread(uint32_t ms)
{
    if (!thread)
        return;
    stop_event.set();
    request_stop();
    if (!thread)
        return;
    if (program_build && win::wait_for_single_object(thread, ms) == win::wait_timeout) {
        // Not ended in time: a thread that has not passed its start is ended
        // there; one that runs cannot be ended from outside here and still
        // uses this object, so the wait goes on until it returns.
        if (!win::terminate_thread(thread, 0))
            exited_event.wait();
    } else if (!started_event.is_signalled()) {
        // Not yet running: end it before it begins. When it got past its
        // start meanwhile, it finds the stop event set and ends at once.
        if (!win::terminate_thread(thread, 0))
            exited_event.wait();
    } else if (win::wait_for_single_object(thread, 0) == win::wait_timeout) {
        exited_event.wait();
    }
    // The exited event is the thread's last act; its handle is signalled
    // once it has returned.
    win::wait_for_single_object(thread, win::infinite);
    win::close_handle(thread);
    thread = nullptr;
}

bool thread_obj::set_thread_priority(int32_t priority)
{
    return thread && win::set_thread_priority(thread, priority);
}

void* thread_obj::thread_waitable() const { return thread; }
#endif

}  // namespace cl
