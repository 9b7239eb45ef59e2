// runtime.h: the driver image's runtime: the replaceable allocation hooks
// and the guarded pool allocator behind them, the static initialiser tables
// and the exit list, assertions that stop the system, and the error raisers
// that the standard library's checks end in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/packet/list.h"
#include "common/sync/mutex_auto.h"
#include "platform/nt/address_table.h"
#include "platform/nt/pool.h"

namespace cl {
class tracer;
}

namespace rt {

// Allocation hooks, always changed together. The size-class allocator puts
// its own in while it lives.
using alloc_hook = void* (*)(size_t bytes);
using free_hook = void (*)(void* p);
using stats_hook = void (*)(cl::tracer* list);
struct alloc_hooks {
    alloc_hook alloc;
    free_hook free;
    stats_hook stats;
};
void set_alloc_hooks(const alloc_hooks& hooks) noexcept;
alloc_hooks current_alloc_hooks() noexcept;
alloc_hooks default_alloc_hooks() noexcept;

// The driver's allocation entry points: they only call the current hooks and
// return null where the hook does (they never throw).
void* kernel_new(size_t bytes) noexcept;
void kernel_delete(void* p) noexcept;
void kernel_alloc_stats(cl::tracer* list);

// Base for objects of the driver that live in its pool: new and delete go
// through the allocation hooks.
struct pool_object {
    static void* operator new(size_t bytes) noexcept { return kernel_new(bytes); }
    static void operator delete(void* p) noexcept { kernel_delete(p); }
};

// Statistics of the guarded pool allocator (one global instance).
struct pool_stats {
    cl::lock_type lock{};
    uint64_t bytes_now = 0;        // n, or n rounded up to pages above 4096
    uint64_t bytes_max = 0;
    uint64_t held_now = 0;
    uint64_t held_max = 0;
    uint64_t slack_now = 0;        // page rounding of blocks above 4096
    uint64_t slack_max = 0;
    uint64_t total_bytes = 0;
    uint64_t total_allocations = 0;
    uint64_t failed_allocations = 0;
    uint64_t failed_bytes = 0;     // pool request sizes (n + 32)
    uint32_t trashed_signatures = 0;
    // The live blocks: data address to requested size. A release is checked
    // here before the block is read, so that a second one is always told from
    // a first and the size comes from here, not from a header that may be
    // damaged. Guarded by the lock.
    nt::address_table live;
    // Set when the global statistics are closed as the image's static
    // objects go away: blocks are then handed out and taken back without
    // books. Guarded by the lock.
    bool closed = false;
};
extern pool_stats& global_pool_stats;

// Pool type and tag of every block the driver takes.
extern nt::pool_type current_pool_type;
extern uint32_t current_pool_tag;
inline constexpr uint32_t default_pool_tag = nt::make_tag("tum$");
inline constexpr uint32_t driver_pool_tag = nt::make_tag("tukv");

void* nonpaged_alloc(pool_stats* stats, size_t n) noexcept;
void nonpaged_free(pool_stats* stats, void* p) noexcept;
void nonpaged_alloc_stats(pool_stats* stats, cl::tracer* list);
void* simple_alloc(size_t n) noexcept;
void simple_free(void* p) noexcept;
void simple_alloc_stats(cl::tracer* list);
// Returns the free pages of the heap to the system (after many connection
// records were released at once).
void heap_give_back() noexcept;

// Chooses the no-execute pool on Windows 6.2 and later (first initialiser).
void select_nx_pool();
// The same decision from a version number major * 100 + minor.
nt::pool_type pool_type_for_version(uint32_t version) noexcept;

// Static initialisation and termination.
using init_fn = void (*)();
struct init_tables {
    std::span<const init_fn> early;         // empty in this driver
    std::span<const init_fn> statics;       // one entry per static object
    std::span<const init_fn> pre_terminators;
    std::span<const init_fn> terminators;
};
// The tables of this image; the driver installs its own before it starts.
void set_init_tables(const init_tables& tables) noexcept;
// Set by an initialiser that finds the driver cannot run.
extern bool init_error;
// Runs the early and the static-object tables; false when an initialiser
// set the init-error flag (the rest was skipped).
bool run_static_initializers();
// Runs the exit list last-registered first, then (unless initialisation
// failed) the terminator tables, and frees the exit list.
void run_exit_callbacks();
// Registers a clean-up; 0, or -1 when the list cannot grow.
int atexit(void (*callback)()) noexcept;
// Registered entries (for listings and tests).
uint32_t exit_list_count() noexcept;
uint32_t exit_list_capacity() noexcept;

// Assertions. Reasons in use: 4 out of range, 5 length error, 8 broken list
// links, 9 invalid parameter.
inline constexpr uint32_t assert_bugcheck_code = 0xd7d7d7d7;
[[noreturn]] void assert_fail(const char* text, uint32_t reason);
// Reads the debugger state and the registry value crash_bugcheck (once).
void assert_init();
extern bool debugger_present;
// The list-checks flag is the switch that the intrusive lists read: one byte,
// set here from crash_bugcheck and by the assertion variable.
inline constexpr bool& list_checks = cl::list_checks;
// Forgets that assert_init ran (a driver reload starts afresh).
void assert_reset() noexcept;

// What the standard library's checks end in.
[[noreturn]] void xlength_error();
[[noreturn]] void xout_of_range();
[[noreturn]] void invalid_parameter_noinfo_noreturn();
[[noreturn]] void xbad_function_call();

// Start-up self test of the integer text routine.
void i64toa_self_test();

// Character classes in place of the C library's classification (the class
// table is constant data, checked when the driver is built).
// True when every byte has at least one class bit of the mask (true for none).
bool chars_all_of_class(const char* bytes, size_t length, uint16_t mask) noexcept;

}  // namespace rt
