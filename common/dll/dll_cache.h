// dll_cache.h: the process's cache of run-time libraries: each library is
// loaded once and freed when the last function bound from it lets go;
// dll_func, the record of one late-bound function, and static_dll_func, the
// record that a caller keeps for the process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/module/module.h"

namespace cl {

class dll_cache {
public:
    struct entry {
        win::hmodule module = nullptr;   // null when the load failed
        uint32_t references = 0;
    };

    std::mutex lock;                             // guards entries and the loads
    std::map<std::u16string, entry> entries;     // exact names: "a.dll" and "A.DLL" are two
};

// The process-wide cache. It is never destroyed: static records that release
// their library at exit still find it, and at exit no library is freed.
dll_cache& process_dll_cache();

// Binds a procedure: one more reference on the library (loading it on first
// use, also when the load fails), then its address. Null when the library or
// the procedure is missing; with release_on_failure either failure gives its
// reference back, so the cache is as it was before the call.
void* dll_cache_get_proc(dll_cache& cache, std::u16string_view library, const char* procedure,
                         bool release_on_failure);
// Drops one reference; the library is freed with its last one. Unknown
// names are ignored.
void dll_cache_release(dll_cache& cache, std::u16string_view library);
// The load step: a name with a backslash as it is, any other from the system
// folder, then the Windows folder (never the current or the program's).
win::hmodule dll_cache_load(dll_cache& cache, std::u16string_view library);

// The system and Windows folders with a trailing backslash; empty when the
// system refuses (asked again on the next call then).
std::u16string system_dir();
std::u16string windows_dir();

// A name that begins with "." is kept scrambled in the program (ROT13 of the
// ASCII letters after the dot); this gives the plain name, others unchanged.
std::string unscramble_name(std::string_view name);
std::u16string unscramble_name_w(std::u16string_view name);

// One late-bound function, bound at construction and holding one reference
// on its library while bound.
class dll_func {
public:
    dll_func() = default;   // unbound until bind
    dll_func(std::u16string library_name, std::string procedure_name);
    ~dll_func();
    dll_func(const dll_func&) = delete;
    dll_func& operator=(const dll_func&) = delete;

    // Releases a binding already held, keeps both names and binds anew;
    // true when the function was found.
    bool bind(std::u16string library_name, std::string procedure_name);

    explicit operator bool() const { return function != nullptr; }
    // The bound function as its type; callers test the record first.
    template <typename F>
    F* as() const
    {
        return reinterpret_cast<F*>(function);
    }

    std::u16string library;
    std::string procedure;
    void* function = nullptr;
};

// Gives the library reference back when bound, clears the function and
// empties both names.
void dll_func_release(dll_func& f);
inline void dll_func_destroy(dll_func& f)
{
    dll_func_release(f);
}

// The late-bound function that one caller keeps for the life of the process
// (a static record): bound on its first use and held until exit; a binding
// that failed stays failed. Safe for concurrent first uses.
class static_dll_func {
public:
    static_dll_func(std::u16string library_name, std::string procedure_name);
    ~static_dll_func();
    static_dll_func(const static_dll_func&) = delete;
    static_dll_func& operator=(const static_dll_func&) = delete;

    // The bound function, binding it on first use; null when it cannot be bound.
    void* get() const;
    explicit operator bool() const { return get() != nullptr; }
    template <typename F>
    F* as() const
    {
        return reinterpret_cast<F*>(get());
    }
    // Gives the binding back; the next use binds anew.
    void release();

    const std::u16string library;
    const std::string procedure;

private:
    // Bound lazily by the const users, hence mutable.
    mutable std::mutex lock;         // guards attempted and record
    mutable bool attempted = false;  // first use done, bound or not
    mutable dll_func record;
};

// Releases every static record of the process, so that each binds anew on
// its next use, as in a fresh process: a library that has gone since is no
// longer held, one that has come since is found. Only while no call runs
// through them (tests set up the libraries a case expects with it).
void release_static_dll_funcs();

}  // namespace cl
#endif
