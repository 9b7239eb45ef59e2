// handle_table.h: the process's handle table. A handle names a reference to a
// kernel object; every family of objects (events, threads, files ...) derives
// from kernel_object and enters its objects here.
#pragma once

#include <cstdint>
#include <memory>

namespace win {

using handle = void*;
inline const handle invalid_handle_value = reinterpret_cast<handle>(intptr_t(-1));
// What get_current_thread() returns: valid only in the calling thread.
inline const handle current_thread_pseudo_handle = reinterpret_cast<handle>(intptr_t(-2));

class kernel_object {
public:
    virtual ~kernel_object() = default;
    // The dispatcher object that a wait on a handle of this object waits for;
    // null when the object cannot be waited for.
    virtual void* wait_object() noexcept { return nullptr; }
};

// Enters the object and returns its new handle (null when the table is full).
handle insert_handle(std::shared_ptr<kernel_object> object);
// The object of a handle, referenced for the caller; null for a handle that is
// not open. A wait or an operation keeps the object alive even when another
// thread closes the handle meanwhile.
std::shared_ptr<kernel_object> reference_handle(handle h);
// Closes a handle; false with error_invalid_handle when it is not open.
bool close_handle(handle h);
// Open handles now (tests look for leaks with it).
uint32_t open_handle_count();

// The object of a handle as the given family, or null (last error set to
// error_invalid_handle) when the handle is not open or of another family.
void set_invalid_handle_error() noexcept;
template <typename T>
std::shared_ptr<T> reference_handle_as(handle h)
{
    auto typed = std::dynamic_pointer_cast<T>(reference_handle(h));
    if (!typed)
        set_invalid_handle_error();
    return typed;
}

}  // namespace win
