// kfile_test.cpp: process and requester names, the boot guard, checks of
// user buffers with their report lines, and counted strings.
#include "driver/common/kfile.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/format/format.h"
#include "common/registry/reg_key.h"
#include "common/trace/tracer.h"
#include "platform/machine/test_root.h"
#include "platform/nt/irql.h"
#include "platform/nt/process.h"
#include "platform/nt/registry.h"

namespace {

// Checks helpers that name the process behind a thread or request, guard against repeating an
// unfinished start, validate buffers and convert counted strings. The tests run against the
// emulated platform in the user process, so its own pid and mapped pages serve as real inputs.
// Trace output is gathered in memory, letting a test compare the exact report text as well as the
// result. Thread and tracer changes reach beyond a test's locals and are undone in its body.
struct collect : cl::trace_base {
    std::string text;
    void write(std::string_view t, bool) override { text += t; }
    void flush(bool) override {}
};

// Must equal the name reported for the running test executable; renaming that binary breaks the
// thread and request name checks.
std::u16string own_name()
{
    return u"driver_common_tests";
}

TEST(kfile, process_names_of_threads_and_requests)
{
    uint32_t id = 99;
    std::u16string name;
    nt::kthread* self = nt::current_thread();
    EXPECT_TRUE(cl::thread_process_image_name(self, id, name));
    EXPECT_EQ(name, u"System");
    EXPECT_EQ(id, nt::system_process_id);

    // Attaching changes which process the current thread is counted in, so the same call now
    // yields the real pid. The system process is put back afterwards.
    nt::attach_thread_process(self, uint32_t(::getpid()));
    EXPECT_TRUE(cl::thread_process_image_name(self, id, name));
    EXPECT_EQ(name, own_name());
    EXPECT_EQ(id, uint32_t(::getpid()));
    nt::attach_thread_process(self, nt::system_process_id);

    // The thread and its process are valid here, so only the raised IRQL can cause the refusal.
    // The name still receives a text saying why.
    nt::kirql old = nt::raise_to_dispatch();
    EXPECT_FALSE(cl::thread_process_image_name(self, id, name));
    EXPECT_EQ(name, u"(not PASSIVE_LEVEL)");
    nt::lower_irql(old);

    nt::irp request;
    request.process_id = uint32_t(::getpid());
    EXPECT_EQ(cl::irp_requestor_name(request), cl::format(u"%? (%u)", own_name(), uint32_t(::getpid())));
    request.process_id = 0x7FFFFFF0;
    EXPECT_EQ(cl::irp_requestor_name(request), u"(open error)");
    // The id still cannot be opened, so this result shows that cancellation takes precedence over
    // the open error.
    request.cancelled = true;
    EXPECT_EQ(cl::irp_requestor_name(request), u"(IRP cancelled)");
}

TEST(kfile, an_unfinished_start_skips_the_next_one_once)
{
    machine::test_root root;
    const char16_t* service = u"SYSTEM\\CurrentControlSet\\Services\\Korvalune";
    {
        cl::reg_key key;
        ASSERT_TRUE(cl::reg_key_create(key, service, nullptr, 0, nt::key_all_access));
    }
    EXPECT_EQ(cl::dont_load_check(service, 1), 1);   // a first start
    // The refusal uses up the mark left by the first call, so three calls without a clear give 1,
    // 0, 1.
    EXPECT_EQ(cl::dont_load_check(service, 1), 0);   // it never cleared the guard
    EXPECT_EQ(cl::dont_load_check(service, 1), 1);
    cl::dont_load_set(service, 0);                   // started
    cl::reg_key key;
    ASSERT_TRUE(cl::reg_key_open(key, service, nullptr, nt::key_read));
    // Starts at a value other than the expected 0, so a query that writes nothing is noticed.
    uint32_t v = 9;
    EXPECT_TRUE(cl::reg_key_query(key, u"dont_load", &v, 4, cl::reg_dword));
    EXPECT_EQ(v, 0u);
}

TEST(kfile, user_buffers_are_checked_and_failures_reported)
{
    collect lines;
    cl::tracer_add(&cl::msg_tracer, &lines);
    // 12298 bytes span at least four pages, so the probes must cross page boundaries.
    std::vector<uint8_t> buffer(3 * 4096 + 10, 7);
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    void* bad = reinterpret_cast<void*>(uintptr_t(0x10));
    struct row {
        const void* address;
        uint32_t length, mode;
        bool ok;
        std::string line;
    };
    // The read-only page separates the two probes: reading passes, while writing faults and
    // reports the length 16 too.
    const row rows[] = {
        {nullptr, 0, cl::memory_user_space, true, ""},
        {buffer.data(), uint32_t(buffer.size()), cl::memory_user_space | cl::memory_probe_read | cl::memory_probe_write,
         true, ""},
        {bad, 4, cl::memory_user_space, false, cl::format("buf: memory access failure %p\n", bad)},
        {buffer.data(), 4, cl::memory_kernel_space, false,
         cl::format("buf: memory access mode failure %p\n", buffer.data())},
        {page, 16, cl::memory_probe_read, true, ""},
        {page, 16, cl::memory_probe_write, false, cl::format("buf: memory access write seh failure %p 16\n", page)},
    };
    for (const row& r : rows) {
        lines.text.clear();
        EXPECT_EQ(cl::check_memory_access(r.address, r.length, r.mode, "buf"), r.ok) << r.line;
        EXPECT_EQ(lines.text, r.line);
    }
    EXPECT_EQ(buffer[4096], 7);   // the write probe put every byte back
    lines.text.clear();
    EXPECT_FALSE(cl::check_memory_access(bad, 4, 0, nullptr));
    EXPECT_EQ(lines.text, "");   // no name, no line
    cl::tracer_remove(&cl::msg_tracer, &lines);
    ::munmap(page, 4096);
}

TEST(kfile, counted_strings_lose_their_trailing_nuls)
{
    nt::unicode_string us;
    cl::init_unicode_string(u"abc", us);
    // Lengths count bytes, not characters: three UTF-16 units give 6, with the terminator left out
    // of both fields.
    EXPECT_EQ(us.length, 6);
    EXPECT_EQ(us.maximum_length, 6);
    char16_t raw[] = {u'x', u'y', 0, 0};
    // All 8 bytes count as content, including two NULs; dropping those leaves two characters.
    nt::unicode_string padded{8, 8, raw};
    std::u16string out;
    EXPECT_EQ(cl::unicode_string_to_wstring(out, padded), u"xy");
}

}  // namespace
