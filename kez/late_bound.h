// late_bound.h: one function of a library bound by name at run time, as kez
// binds velkond's exports. The least the library's process-wide cache of
// bound libraries will offer: each record loads the library itself (the
// loader counts the references) and gives its reference back when released.
#pragma once

#include <string>

#include "platform/win32/module/module.h"

namespace kez {

class dll_func {
public:
    // Binds at once: a library path that holds a backslash is loaded by that
    // path; a bare name from the system folder, else the Windows folder. A
    // procedure that is not found leaves the record unbound and the library
    // reference given back.
    dll_func(std::u16string library, std::string procedure);
    ~dll_func() { release(); }
    dll_func(const dll_func&) = delete;
    dll_func& operator=(const dll_func&) = delete;

    // Gives the library reference back and clears the function.
    void release();

    bool bound() const { return function != nullptr; }
    template <class F>
    F get() const
    {
        return reinterpret_cast<F>(function);
    }

    const std::u16string& library_name() const { return library; }

private:
    std::u16string library;
    std::string procedure;
    win::hmodule module = nullptr;
    void* function = nullptr;
};

}  // namespace kez
