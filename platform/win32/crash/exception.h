// exception.h: structured exceptions as the programs see them: the record,
// the thread context of x64, the unhandled-exception filter, and the fatal
// signals of this host mapped to the platform's exception codes.
#pragma once

#include <array>
#include <cstdint>

namespace win {

inline constexpr uint32_t exception_noncontinuable = 1;
inline constexpr int32_t exception_execute_handler = 1;
inline constexpr int32_t exception_continue_search = 0;
inline constexpr int32_t exception_continue_execution = -1;

inline constexpr uint32_t status_breakpoint = 0x80000003;
inline constexpr uint32_t status_single_step = 0x80000004;
inline constexpr uint32_t status_access_violation = 0xC0000005;
inline constexpr uint32_t status_in_page_error = 0xC0000006;
inline constexpr uint32_t status_illegal_instruction = 0xC000001D;
inline constexpr uint32_t status_float_divide_by_zero = 0xC000008E;
inline constexpr uint32_t status_float_inexact_result = 0xC000008F;
inline constexpr uint32_t status_float_invalid_operation = 0xC0000090;
inline constexpr uint32_t status_float_overflow = 0xC0000091;
inline constexpr uint32_t status_float_underflow = 0xC0000093;
inline constexpr uint32_t status_integer_divide_by_zero = 0xC0000094;
inline constexpr uint32_t status_integer_overflow = 0xC0000095;
inline constexpr uint32_t status_privileged_instruction = 0xC0000096;
inline constexpr uint32_t status_stack_overflow = 0xC00000FD;
inline constexpr uint32_t status_fatal_app_exit = 0x40000015;

inline constexpr uint32_t exception_maximum_parameters = 15;

struct exception_record {
    uint32_t exception_code = 0;
    uint32_t exception_flags = 0;
    exception_record* next = nullptr;
    void* exception_address = nullptr;
    uint32_t number_parameters = 0;
    std::array<uint64_t, exception_maximum_parameters> exception_information{};
};

// The x64 thread context in its documented 1232-byte layout (16-byte
// aligned), so that it can be written into a dump as it is.
struct alignas(16) context {
    uint64_t p_home[6];
    uint32_t context_flags;
    uint32_t mx_csr;
    uint16_t seg_cs, seg_ds, seg_es, seg_fs, seg_gs, seg_ss;
    uint32_t e_flags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t flt_save[512];   // the FXSAVE area
    uint8_t vector_register[26 * 16];
    uint64_t vector_control;
    uint64_t debug_control, last_branch_to_rip, last_branch_from_rip, last_exception_to_rip,
        last_exception_from_rip;
};
static_assert(sizeof(context) == 1232);

inline constexpr uint32_t context_amd64 = 0x00100000;
inline constexpr uint32_t context_control = context_amd64 | 0x1;
inline constexpr uint32_t context_integer = context_amd64 | 0x2;
inline constexpr uint32_t context_segments = context_amd64 | 0x4;
inline constexpr uint32_t context_floating_point = context_amd64 | 0x8;

struct exception_pointers {
    win::exception_record* exception_record = nullptr;
    win::context* context_record = nullptr;
};

using top_level_exception_filter = int32_t (*)(exception_pointers* pointers);

// SetUnhandledExceptionFilter: the filter runs on the faulting thread when
// a fatal signal arrives (segmentation and bus faults, illegal instructions,
// arithmetic faults, traps and abort). Returns the previous filter. The
// first call installs the signal handlers and an alternate signal stack for
// the calling thread; the threads that the stand-ins start get their own
// (nt::ensure_signal_stack), so that a stack overflow on any of them still
// reaches the filter. The filter runs for one crash at a time: a thread that
// faults while another's crash is being handled waits for the process to
// end. After the filter: execute-handler and continue-search end the
// process by the signal as the host would; continue-execution resumes the
// thread.
top_level_exception_filter set_unhandled_exception_filter(top_level_exception_filter filter);

// The crash filter's watchdog: ends the process (by SIGALRM) when it still
// runs `seconds` from now; 0 disarms it. A filter that has written its dumps
// arms it before it allocates, so that a crash inside the allocator, whose
// lock the crashed thread still holds, ends the process instead of hanging it.
void arm_crash_watchdog(uint32_t seconds) noexcept;
// One allocation from the heap's shared pool (larger than a thread's own
// cache keeps, smaller than what is mapped apart), freed again: it returns
// only when the heap's lock is free.
void probe_heap();

// The exception code of a fatal signal: the signal, its si_code, the faulting
// address and the stack pointer at the fault.
uint32_t exception_code_of_signal(int signal, int code, uintptr_t fault_address, uintptr_t stack_pointer);

}  // namespace win
