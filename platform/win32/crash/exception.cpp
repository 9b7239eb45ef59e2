// exception.cpp: the unhandled-exception filter over POSIX signals: the
// handler turns a fatal signal into an exception record and an x64 context,
// calls the filter on the faulting thread and then ends the process by the
// signal, as the host does for a crash nobody handles.
#include "platform/win32/crash/exception.h"

#include <atomic>
#include <csignal>
#include <new>
#include <cstring>
#include <ctime>
#include <iterator>

#include <ucontext.h>
#include <unistd.h>

#include "platform/nt/signal_stack.h"
#include "platform/win32/crash/module_snapshot.h"

namespace win {
namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};

std::atomic<top_level_exception_filter> current_filter{nullptr};
std::atomic<bool> handlers_installed{false};
// The thread whose crash the filter handles; 0 while none has crashed.
std::atomic<pid_t> crashing_thread{0};

void fill_context(context& ctx, const ucontext_t* uc)
{
    std::memset(&ctx, 0, sizeof ctx);
#if defined(__x86_64__)
    const greg_t* r = uc->uc_mcontext.gregs;
    ctx.context_flags = context_control | context_integer | context_segments;
    ctx.rax = uint64_t(r[REG_RAX]);
    ctx.rcx = uint64_t(r[REG_RCX]);
    ctx.rdx = uint64_t(r[REG_RDX]);
    ctx.rbx = uint64_t(r[REG_RBX]);
    ctx.rsp = uint64_t(r[REG_RSP]);
    ctx.rbp = uint64_t(r[REG_RBP]);
    ctx.rsi = uint64_t(r[REG_RSI]);
    ctx.rdi = uint64_t(r[REG_RDI]);
    ctx.r8 = uint64_t(r[REG_R8]);
    ctx.r9 = uint64_t(r[REG_R9]);
    ctx.r10 = uint64_t(r[REG_R10]);
    ctx.r11 = uint64_t(r[REG_R11]);
    ctx.r12 = uint64_t(r[REG_R12]);
    ctx.r13 = uint64_t(r[REG_R13]);
    ctx.r14 = uint64_t(r[REG_R14]);
    ctx.r15 = uint64_t(r[REG_R15]);
    ctx.rip = uint64_t(r[REG_RIP]);
    ctx.e_flags = uint32_t(r[REG_EFL]);
    // Linux packs cs, gs and fs into one 64-bit slot.
    const auto csgsfs = uint64_t(r[REG_CSGSFS]);
    ctx.seg_cs = uint16_t(csgsfs);
    ctx.seg_gs = uint16_t(csgsfs >> 16);
    ctx.seg_fs = uint16_t(csgsfs >> 32);
    if (uc->uc_mcontext.fpregs) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) >= sizeof ctx.flt_save);
        std::memcpy(ctx.flt_save, uc->uc_mcontext.fpregs, sizeof ctx.flt_save);
        ctx.mx_csr = uc->uc_mcontext.fpregs->mxcsr;
        ctx.context_flags |= context_floating_point;
    }
#else
    (void)uc;
#endif
}

uintptr_t instruction_pointer(const context& ctx, const siginfo_t* info)
{
#if defined(__x86_64__)
    (void)info;
    return uintptr_t(ctx.rip);
#else
    (void)ctx;
    return uintptr_t(info->si_addr);
#endif
}

void end_by_signal(int signal)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // To this thread: a signal sent to the process may go to another thread
    // and arrive only after this one has reached the _exit below, and the
    // process would then end by exit code instead of by its signal.
    raise(signal);
    // A blocked or ignored abort would come back here: leave all the same.
    _exit(128 + signal);
}

void on_fatal_signal(int signal, siginfo_t* info, void* raw_context)
{
    // One crash is handled per process: a second thread that faults meanwhile
    // waits here until the first one's filter has ended the process, so that
    // the two never write the same dump files at once. A fault inside the
    // filter itself ends the process at once.
    const pid_t self = pid_t(gettid());
    pid_t first = 0;
    if (!crashing_thread.compare_exchange_strong(first, self)) {
        if (first == self)
            end_by_signal(signal);
        // Should the filter let its thread go on instead, this one returns
        // and meets its own fault again.
        const timespec rest{0, 10'000'000};
        while (crashing_thread.load() != 0)
            nanosleep(&rest, nullptr);
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(raw_context);
    context ctx;
    fill_context(ctx, uc);
    exception_record record;
    record.exception_code = exception_code_of_signal(signal, info->si_code, uintptr_t(info->si_addr),
                                                     uintptr_t(ctx.rsp));
    const uintptr_t pc = instruction_pointer(ctx, info);
    record.exception_address = reinterpret_cast<void*>(pc);
    if (signal == SIGABRT)
        record.exception_flags = exception_noncontinuable;
    if (record.exception_code == status_access_violation || record.exception_code == status_in_page_error ||
        record.exception_code == status_stack_overflow) {
        // Read (0), write (1) or execute (8), then the data address. The
        // page-fault error code says which; without it a read is assumed.
        uint64_t kind = 0;
#if defined(__x86_64__)
        const auto err = uint64_t(uc->uc_mcontext.gregs[REG_ERR]);
        if (err & 0x10)
            kind = 8;
        else if (err & 0x2)
            kind = 1;
#endif
        record.number_parameters = 2;
        record.exception_information[0] = kind;
        record.exception_information[1] = uint64_t(uintptr_t(info->si_addr));
    }
    exception_pointers pointers{&record, &ctx};
    int32_t verdict = exception_continue_search;
    if (top_level_exception_filter filter = current_filter.load())
        verdict = filter(&pointers);
    if (verdict == exception_continue_execution && signal != SIGABRT) {
        crashing_thread.store(0);
        return;
    }
    end_by_signal(signal);
}

// The handlers that stood before ours. Every image that carries this code
// (a program, or a library such as velkond that a program loads and frees)
// has its own copy of these; when the image goes away, the handlers it set
// go back to what stood before, so that no signal is ever sent into code
// that is no longer mapped.
struct previous_handlers {
    struct sigaction saved[std::size(fatal_signals)] {};
    bool valid = false;

    ~previous_handlers()
    {
        if (!valid)
            return;
        current_filter.store(nullptr);
        for (size_t i = 0; i < std::size(fatal_signals); ++i) {
            struct sigaction now {};
            if (sigaction(fatal_signals[i], nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
                now.sa_sigaction == on_fatal_signal)
                sigaction(fatal_signals[i], &saved[i], nullptr);
        }
    }
};
previous_handlers before_ours;

void install_handlers()
{
    nt::ensure_signal_stack();
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(fatal_signals); ++i)
        sigaction(fatal_signals[i], &action, &before_ours.saved[i]);
    before_ours.valid = true;
}

}  // namespace

uint32_t exception_code_of_signal(int signal, int code, uintptr_t fault_address, uintptr_t stack_pointer)
{
    switch (signal) {
    case SIGSEGV: {
        // A fault next to the stack pointer is the stack running into its
        // guard page (a push below it, or a store into the new frame).
        constexpr uintptr_t reach = 64 * 1024;
        if (fault_address != 0 && stack_pointer != 0 && fault_address + reach >= stack_pointer &&
            fault_address <= stack_pointer + reach)
            return status_stack_overflow;
        return status_access_violation;
    }
    case SIGBUS:
        return code == BUS_ADRERR ? status_in_page_error : status_access_violation;
    case SIGILL:
        return code == ILL_PRVOPC || code == ILL_PRVREG ? status_privileged_instruction : status_illegal_instruction;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV: return status_integer_divide_by_zero;
        case FPE_INTOVF: return status_integer_overflow;
        case FPE_FLTDIV: return status_float_divide_by_zero;
        case FPE_FLTOVF: return status_float_overflow;
        case FPE_FLTUND: return status_float_underflow;
        case FPE_FLTRES: return status_float_inexact_result;
        default: return status_float_invalid_operation;
        }
    case SIGTRAP:
        return code == TRAP_TRACE ? status_single_step : status_breakpoint;
    case SIGABRT:
        return status_fatal_app_exit;
    default:
        return status_access_violation;
    }
}

void arm_crash_watchdog(uint32_t seconds) noexcept
{
    if (seconds) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGALRM, &dfl, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    alarm(seconds);
}

void probe_heap()
{
    constexpr size_t probe_size = 64 * 1024;
    ::operator delete(::operator new(probe_size));
}

top_level_exception_filter set_unhandled_exception_filter(top_level_exception_filter filter)
{
    top_level_exception_filter previous = current_filter.exchange(filter);
    if (!handlers_installed.exchange(true))
        install_handlers();
    // Module names in a dump written at a crash use the root of this moment.
    remember_machine_root();
    return previous;
}

}  // namespace win
