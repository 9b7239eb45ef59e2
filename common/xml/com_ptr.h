// com_ptr.h: the owner of one reference to a counted COM-style interface.
#pragma once

#include <utility>

namespace cl {

// Holds one reference (or null); a copy adds a reference, destruction
// releases it.
template <typename T>
class com_ptr {
public:
    com_ptr() = default;
    // Takes over a reference the caller already owns.
    explicit com_ptr(T* p) : ptr(p) {}
    com_ptr(const com_ptr& other) : ptr(other.ptr)
    {
        if (ptr)
            ptr->add_ref();
    }
    com_ptr(com_ptr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    com_ptr& operator=(com_ptr other) noexcept
    {
        std::swap(ptr, other.ptr);
        return *this;
    }
    ~com_ptr() { reset(); }

    void reset()
    {
        if (ptr)
            std::exchange(ptr, nullptr)->release();
    }
    T* get() const { return ptr; }
    T* operator->() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    // For an out argument: the held reference is released first.
    T** put()
    {
        reset();
        return &ptr;
    }

private:
    T* ptr = nullptr;
};

}  // namespace cl
