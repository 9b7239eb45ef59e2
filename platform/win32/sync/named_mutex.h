// named_mutex.h: named mutexes of the Win32 stand-in, shared by every process
// of the machine: a lock file under ROOT/objects/mutexes that the owner
// holds locked. The owner's end releases it, as an abandoned mutex is.
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

struct security_attributes;

// CreateMutexW for a named mutex: opens it, creating it when missing;
// initial_owner takes it at once. Null with the last error on failure
// (error_invalid_parameter for an unnamed one, which is not served here).
handle create_mutex_w(const security_attributes* sa, bool initial_owner, const char16_t* name);
// False with error_not_owner when the calling thread does not own it.
bool release_mutex(handle mutex);

// The wait that wait_for_single_object makes on a named mutex: wait_object_0
// once owned (a thread that owns it already counts one more), wait_timeout.
uint32_t wait_for_named_mutex(handle mutex, uint32_t ms);
// True when the handle is one of a named mutex.
bool is_named_mutex(handle h);

inline constexpr uint32_t error_not_owner = 288;

}  // namespace win
