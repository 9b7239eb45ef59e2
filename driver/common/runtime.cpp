// runtime.cpp: static initialisation, the exit list, assertions and the
// standard library's error raisers of the driver image.
#include "driver/common/runtime.h"

#include <cstring>

#include "common/text/char_class.h"
#include "common/text/int_text.h"
#include "common/format/format_targets.h"
#include "common/format/tformat.h"
#include "common/packet/transfer_block.h"
#include "common/registry/reg_key.h"
#include "common/sysinfo/system_registry.h"
#include "common/trace/tracer.h"
#include "platform/nt/debug.h"
#include "platform/nt/registry.h"

namespace rt {
namespace {
init_tables tables;

// The exit list: pool memory, grown 512 entries at a time.
init_fn* exit_list = nullptr;
uint32_t exit_count = 0;
uint32_t exit_capacity = 0;
constexpr uint32_t exit_growth = 512;

bool assert_initialised = false;

void run_table(std::span<const init_fn> table)
{
    for (init_fn f : table) {
        if (init_error)
            return;
        if (f)
            f();
    }
}
}  // namespace

bool init_error = false;
bool debugger_present = false;

void set_init_tables(const init_tables& t) noexcept { tables = t; }

bool run_static_initializers()
{
    // Packet blocks are the driver's memory like any other object: they come
    // through the allocation hooks (the size-class allocator once it is
    // built). No block exists before the first initialiser runs.
    cl::set_transfer_block_memory(&kernel_new, &kernel_delete);
    run_table(tables.early);
    run_table(tables.statics);
    return !init_error;
}

void run_exit_callbacks()
{
    if (exit_list)
        for (uint32_t i = exit_count; i-- > 0;)
            if (exit_list[i])
                exit_list[i]();
    run_table(tables.pre_terminators);
    run_table(tables.terminators);
    if (exit_list)
        nt::free_pool_with_tag(exit_list, current_pool_tag);
    exit_list = nullptr;
    exit_count = exit_capacity = 0;
}

int atexit(void (*callback)()) noexcept
{
    if (exit_count == exit_capacity) {
        uint32_t bytes = (exit_capacity + exit_growth) * 8;
        auto* grown = static_cast<init_fn*>(nt::allocate_pool_with_tag(current_pool_type, bytes, current_pool_tag));
        if (!grown) {
            cl::t1format(&cl::error_tracer, "atexit: ExAllocatePool for %u bytes failed\n").add(bytes);
            return -1;
        }
        if (exit_list) {
            std::memcpy(grown, exit_list, exit_count * sizeof(init_fn));
            nt::free_pool_with_tag(exit_list, current_pool_tag);
        }
        exit_list = grown;
        exit_capacity += exit_growth;
    }
    exit_list[exit_count++] = callback;
    return 0;
}

uint32_t exit_list_count() noexcept { return exit_count; }
uint32_t exit_list_capacity() noexcept { return exit_capacity; }

nt::pool_type pool_type_for_version(uint32_t version) noexcept
{
    return version >= 602 ? nt::pool_type::non_paged_nx : nt::pool_type::non_paged;
}

// The first static initialiser: every later allocation takes the pool type
// chosen here from the version of the system.
void select_nx_pool()
{
    uint32_t major = 0, minor = 0, build = 0;
    cl::system_version_numbers(major, minor, build);
    current_pool_type = pool_type_for_version(major * 100 + minor);
}

namespace {
// The DWORD value crash_bugcheck of "software\tumo\assert"; 0 when the key
// or the value is missing or is no DWORD.
uint32_t read_crash_bugcheck()
{
    cl::reg_key key;
    uint32_t value = 0;
    if (!cl::reg_key_open(key, u"software\\tumo\\assert", nullptr, nt::key_read) ||
        !cl::reg_key_query(key, u"crash_bugcheck", &value, sizeof value, cl::reg_dword))
        return 0;
    return value;
}
}  // namespace

void assert_init()
{
    if (assert_initialised)
        return;
    debugger_present = nt::kernel_debugger_enabled();
    list_checks = read_crash_bugcheck() != 0;
    assert_initialised = true;
}

void assert_fail(const char* text, uint32_t reason)
{
    cl::trace_error_sz(text);
    if (debugger_present)
        nt::debug_break();
    nt::bug_check(assert_bugcheck_code, reason, 0, 0, 0);
}

void assert_reset() noexcept
{
    assert_initialised = false;
    debugger_present = false;
    list_checks = false;
}

void xout_of_range() { assert_fail("_Xout_of_range error\n", 4); }
void xlength_error() { assert_fail("_Xlength error\n", 5); }
void invalid_parameter_noinfo_noreturn() { assert_fail("invalid_parameter_noinfo_noreturn error\n", 9); }

// An empty function object was called: the caller cannot go on, so after the
// trace line the system stops like the other raisers.
void xbad_function_call()
{
    cl::trace_msg_sz("_Xbad_function_call\n");
    nt::bug_check(assert_bugcheck_code, 10, 0, 0, 0);
}

void i64toa_self_test()
{
    char text[24];
    cl::_i64toa(-1, text, 10);
    if (std::strcmp(text, "-1") != 0)
        cl::trace_error_sz("_i64toa() is faulty!\n");
}

// Every entry that carries the lead-byte class must carry exactly that class;
// the table is constant, so this holds from the build on.
constexpr bool lead_bytes_are_pure()
{
    for (uint16_t c : cl::char_class_table)
        if ((c & cl::cc_lead_byte) && c != cl::cc_lead_byte)
            return false;
    return true;
}
static_assert(lead_bytes_are_pure());

bool chars_all_of_class(const char* bytes, size_t length, uint16_t mask) noexcept
{
    for (size_t i = 0; i < length; ++i)
        if (!(cl::char_class_table[uint8_t(bytes[i])] & mask))
            return false;
    return true;
}

}  // namespace rt
