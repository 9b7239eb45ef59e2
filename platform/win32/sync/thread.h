// thread.h: Win32 threads over the kernel stand-in's system threads: created
// running or suspended, resumed, ended, waited for through their handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

struct security_attributes;

using thread_start_routine = uint32_t (*)(void* parameter);

inline constexpr uint32_t create_suspended = 0x4;
inline constexpr uint32_t stack_size_param_is_a_reservation = 0x10000;
inline constexpr uint32_t still_active = 259;

inline constexpr int thread_priority_idle = -15;
inline constexpr int thread_priority_lowest = -2;
inline constexpr int thread_priority_below_normal = -1;
inline constexpr int thread_priority_normal = 0;
inline constexpr int thread_priority_above_normal = 1;
inline constexpr int thread_priority_highest = 2;
inline constexpr int thread_priority_time_critical = 15;
inline constexpr int thread_priority_error_return = 0x7FFFFFFF;

// The stack size is accepted and not applied (the host sizes stacks).
handle create_thread(const security_attributes* sa, size_t stack_size, thread_start_routine start,
                     void* parameter, uint32_t flags, uint32_t* thread_id);
// The previous suspend count; 0xFFFFFFFF on failure.
uint32_t resume_thread(handle h);
// Ends a thread that has not begun to run its start routine (still suspended,
// or resumed but not yet scheduled): it never runs, its exit code is the one
// given and its handle becomes signalled. A thread that is running its code
// cannot be ended from outside here: false with error_not_supported. A thread
// that has ended already: true, nothing changes.
bool terminate_thread(handle h, uint32_t exit_code);
// still_active until the thread has ended.
bool get_exit_code_thread(handle h, uint32_t* exit_code);
handle get_current_thread() noexcept;
uint32_t get_current_thread_id() noexcept;
uint32_t get_thread_id(handle h);
// Priorities are recorded, not applied: the host schedules.
bool set_thread_priority(handle h, int priority);
int get_thread_priority(handle h);

}  // namespace win
