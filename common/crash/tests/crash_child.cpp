// crash_child.cpp: the program the crash tests start: it sets the crash
// handler up as a program does (from its command line), registers a marked
// heap range, and then faults as asked. A filter around the handler's own
// writes the report parameters to a file once the handler is done.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#define CRASH_CHILD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRASH_CHILD_ASAN 1
#endif
#endif
#ifdef CRASH_CHILD_ASAN
#include <sanitizer/allocator_interface.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include "common/crash/crash_handler.h"
#include "common/crash/maker_hosts.h"
#include "common/crash/report_params.h"
#include "common/crash/update_check.h"
#include "common/text/utf8.h"
#include "platform/win32/sync/thread.h"
#include "platform/win32/sync/wait.h"

namespace {

// Writable program data: reaches the small dump only with the program's own
// data segments.
char program_marker[] = "KV-PROGRAM-DATA-3f9a1c";

std::string report_file;
void* loaded_module = nullptr;
std::string callback_file;

std::u16string wide(const char* text) { return cl::from_utf8(text); }

int32_t reporting_filter(win::exception_pointers* pointers)
{
    const int32_t verdict = cl::crash_exception_filter(pointers);
    if (!report_file.empty()) {
        std::ofstream out(report_file, std::ios::binary);
        out << cl::to_utf8(cl::report_params_query());
    }
    return verdict;
}

// "heap-lock" faults while the allocator's lock is held, as a crash inside
// malloc does: from then on every allocation of the program waits for ever.
std::atomic<bool> heap_locked{false};

}  // namespace

void* operator new(std::size_t size)
{
    while (heap_locked)
        pause();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Released by the first crash's callback: the second thread faults while
// the first one's filter is still at work.
std::atomic<bool> second_may_fault{false};
bool two_threads = false;

void on_crash(void* data)
{
    std::ofstream out(callback_file, std::ios::binary | std::ios::app);
    out << static_cast<const char*>(data);
    out.close();
    if (two_threads) {
        second_may_fault = true;
        // Long enough for the second thread to reach the signal handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// Deep enough for any stack: each frame keeps a page of its own.
[[gnu::noinline]] int recurse(int depth)
{
    static volatile int limit = 1 << 30;
    if (depth > limit)
        return 0;
    volatile char frame[4096];
    frame[0] = char(depth);
    return recurse(depth + 1) + frame[0];
}

[[gnu::noinline]] void write_to_bad_address()
{
    static volatile uintptr_t bad_address = 0x10;
    *reinterpret_cast<volatile int*>(bad_address) = 1;
}

// "malloc-crash" faults inside malloc itself and leaves the heap locked: from
// then on every malloc of the program, C's as well as operator new's, waits
// for ever, as after a crash in the allocator with its lock held. The
// allocator's own hook is where it happens: the sanitizer's malloc hook, or
// without a sanitizer a malloc of the program's own in front of the C
// library's.
std::atomic<bool> fault_in_malloc{false};
void in_malloc()
{
    if (fault_in_malloc.exchange(false)) {
        heap_locked = true;
        write_to_bad_address();
    }
    while (heap_locked)
        pause();
}

#ifdef CRASH_CHILD_ASAN
void malloc_hook(const volatile void*, std::size_t) { in_malloc(); }
void free_hook(const volatile void*) {}   // the sanitizer installs the two together only
const int malloc_hook_installed = __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
#endif

}  // namespace

#ifndef CRASH_CHILD_ASAN
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size)
{
    in_malloc();
    return __libc_malloc(size);
}
#endif

namespace {

uint32_t overflow_thread(void*)
{
    return uint32_t(recurse(0));
}

[[gnu::noinline]] void fault(const std::string& how)
{
    if (how == "segv") {
        write_to_bad_address();
    } else if (how == "heap-lock") {
        heap_locked = true;
        write_to_bad_address();
    } else if (how == "malloc-crash") {
        fault_in_malloc = true;
        void* volatile p = std::malloc(24);
        std::free(p);
    } else if (how == "thread-stack") {
        // A thread the program starts overflows its stack.
        win::handle t = win::create_thread(nullptr, 0, overflow_thread, nullptr, 0, nullptr);
        win::wait_for_single_object(t, win::infinite);
    } else if (how == "two-threads") {
        two_threads = true;
        std::thread second([] {
            while (!second_may_fault)
                std::this_thread::yield();
            write_to_bad_address();
        });
        write_to_bad_address();
        second.join();
    } else if (how == "ill") {
        __builtin_trap();
    } else if (how == "fpe") {
#if defined(__x86_64__)
        asm volatile("xor %%ecx, %%ecx\n\tmov $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
#else
        std::raise(SIGFPE);
#endif
    } else if (how == "in-module") {
        // A fault inside the loaded module.
        if (auto f = reinterpret_cast<void (*)()>(dlsym(loaded_module, "crash_sample_module_fault")))
            f();
    } else if (how == "stack") {
        recurse(0);
    } else if (how == "abort") {
        std::abort();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::string name = "crashtest", how = "segv";
    int mode = 2;
    bool box = true, init = false, ranges = false;
    // The tests talk to loopback servers only: without a host of theirs the
    // requests go to a closed loopback port, never to the maker's servers.
    cl::maker_host_names().web_service = u"127.0.0.1:9";
    cl::maker_host_names().update_server = u"127.0.0.1:9";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--name") name = next, ++i;
        else if (a == "--mode") mode = std::atoi(next), ++i;
        else if (a == "--box") box = std::atoi(next) != 0, ++i;
        else if (a == "--service") cl::maker_host_names().web_service = wide(next), ++i;
        else if (a == "--update") cl::maker_host_names().update_server = wide(next), ++i;
        else if (a == "--app") cl::crash_set_app_info(wide(next), 1310, 3004), ++i;
        else if (a == "--report") report_file = next, ++i;
        else if (a == "--callback") callback_file = next, ++i;
        else if (a == "--init") init = true;
        else if (a == "--ranges") ranges = true;
        else if (a == "--ignore-rpcrt4") cl::crash_ignore_rpcrt4();
        else if (a == "--load") {
            loaded_module = dlopen(next, RTLD_NOW);
            if (!loaded_module)
                return 4;
            ++i;
        }
        else how = a;
    }
    cl::install_crash_handler(wide(name.c_str()), mode);
    cl::set_crash_message_box(box);
    if (init)
        cl::report_params_init(u"korvalune", u"korvalune", u"13.10.3004");
    if (!callback_file.empty())
        cl::set_crash_callback(on_crash, const_cast<char*>("callback ran"));
    win::set_unhandled_exception_filter(reporting_filter);
    if (ranges) {
        // The marker lies past the first registration's size: only the
        // second one, with the same start, brings it into the dump.
        char* heap = new char[4096];
        std::memset(heap, '.', 4096);
        std::memcpy(heap + 2000, "KV-REGISTERED-RANGE-77e2", 24);
        cl::dump_range_add(heap, 16);
        cl::dump_range_add(heap, 4096);
        cl::dump_range_add(nullptr, 100);
        cl::dump_range_add_addr(uint64_t(uintptr_t(heap + 8192)), 0);
    }
    std::printf("%s\n", program_marker);
    std::fflush(stdout);
    fault(how);
    return 3;
}
