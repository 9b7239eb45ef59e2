// thread.cpp: each Win32 thread is a system thread of the kernel stand-in that
// first waits at a start gate (closed while the thread is suspended), so that
// a thread created suspended runs nothing until it is resumed, and one that is
// ended before it passed the gate never runs at all.
#include "platform/win32/sync/thread.h"

#include <condition_variable>
#include <mutex>

#include "platform/nt/dispatcher.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {
enum class thread_state : uint8_t { at_gate, running, ended };

class thread_object final : public kernel_object {
public:
    explicit thread_object(uint32_t suspend_count) : suspend_count(suspend_count) {}
    ~thread_object() override
    {
        if (kt)
            nt::dereference_thread(kt);
    }
    void* wait_object() noexcept override { return nt::thread_object(kt); }

    // The body of the system thread.
    void run(thread_start_routine start, void* parameter)
    {
        {
            std::unique_lock<std::mutex> g(lock);
            gate.wait(g, [&] { return suspend_count == 0 || state == thread_state::ended; });
            if (state == thread_state::ended)
                return;   // ended at the gate
            state = thread_state::running;
        }
        uint32_t code = start(parameter);
        std::lock_guard<std::mutex> g(lock);
        exit_code = code;
        state = thread_state::ended;
    }

    uint32_t resume()
    {
        std::lock_guard<std::mutex> g(lock);
        uint32_t previous = suspend_count;
        if (suspend_count > 0 && --suspend_count == 0)
            gate.notify_all();
        return previous;
    }

    bool terminate(uint32_t code)
    {
        std::lock_guard<std::mutex> g(lock);
        if (state == thread_state::running) {
            set_last_error(error_not_supported);
            return false;
        }
        if (state == thread_state::at_gate) {
            state = thread_state::ended;
            exit_code = code;
            gate.notify_all();
        }
        return true;
    }

    uint32_t exit_code_now()
    {
        std::lock_guard<std::mutex> g(lock);
        return state == thread_state::ended ? exit_code : still_active;
    }

    nt::kthread* kt = nullptr;

private:
    std::mutex lock;
    std::condition_variable gate;
    uint32_t suspend_count;
    thread_state state = thread_state::at_gate;
    uint32_t exit_code = still_active;
};

// Win32 relative priorities over the kernel's: normal is 8.
constexpr int32_t normal_kernel_priority = 8;

nt::kthread* kernel_thread_of(handle h)
{
    if (h == current_thread_pseudo_handle)
        return nt::current_thread();
    auto t = reference_handle_as<thread_object>(h);
    return t ? t->kt : nullptr;
}
}  // namespace

handle create_thread(const security_attributes*, size_t, thread_start_routine start, void* parameter,
                     uint32_t flags, uint32_t* thread_id)
{
    if (!start) {
        set_last_error(error_invalid_parameter);
        return nullptr;
    }
    auto object = std::make_shared<thread_object>((flags & create_suspended) ? 1 : 0);
    // The system thread holds the object until it ends; the object holds a
    // reference on the kernel thread until its last handle is closed.
    nt::kthread* kt = nullptr;
    nt::status st = nt::create_system_thread([object, start, parameter] { object->run(start, parameter); }, &kt);
    if (!nt::success(st)) {
        set_last_error(error_not_enough_memory);
        return nullptr;
    }
    object->kt = kt;
    handle h = insert_handle(object);
    if (!h) {
        object->terminate(0);
        return nullptr;
    }
    if (thread_id)
        *thread_id = uint32_t(nt::thread_id(kt));
    set_last_error(error_success);
    return h;
}

uint32_t resume_thread(handle h)
{
    auto t = reference_handle_as<thread_object>(h);
    return t ? t->resume() : 0xFFFFFFFF;
}

bool terminate_thread(handle h, uint32_t exit_code)
{
    auto t = reference_handle_as<thread_object>(h);
    return t && t->terminate(exit_code);
}

bool get_exit_code_thread(handle h, uint32_t* exit_code)
{
    auto t = reference_handle_as<thread_object>(h);
    if (!t || !exit_code) {
        if (t)
            set_last_error(error_invalid_parameter);
        return false;
    }
    *exit_code = t->exit_code_now();
    return true;
}

handle get_current_thread() noexcept { return current_thread_pseudo_handle; }

uint32_t get_current_thread_id() noexcept { return uint32_t(nt::thread_id(nt::current_thread())); }

uint32_t get_thread_id(handle h)
{
    nt::kthread* kt = kernel_thread_of(h);
    return kt ? uint32_t(nt::thread_id(kt)) : 0;
}

bool set_thread_priority(handle h, int priority)
{
    nt::kthread* kt = kernel_thread_of(h);
    if (!kt)
        return false;
    nt::set_priority_thread(kt, normal_kernel_priority + priority);
    return true;
}

int get_thread_priority(handle h)
{
    nt::kthread* kt = kernel_thread_of(h);
    return kt ? nt::query_priority_thread(kt) - normal_kernel_priority : thread_priority_error_return;
}

}  // namespace win
