// kfile.cpp: process names through the kernel's process information call,
// the boot guard in the registry, user buffer checks and counted strings.
#include "driver/common/kfile.h"

#include <algorithm>
#include <vector>

#include "common/format/format.h"
#include "common/registry/nt_system.h"
#include "common/registry/reg_key.h"
#include "common/strutil/path.h"
#include "common/trace/tracer.h"
#include "platform/nt/irql.h"
#include "platform/nt/memory.h"
#include "platform/nt/process.h"
#include "platform/nt/registry.h"

namespace cl {
namespace {

// Names the process behind a thread or a request, keeps a start flag in the registry, checks
// buffers before use and converts counted strings. Both naming calls go through one helper that
// reports failure through the name itself, so callers always have text to show. The buffer check
// runs from cheap tests to page probes, which touch the memory and so run only at PASSIVE_LEVEL.
// The start flag works across boots: the check sets it, and a later set with zero tells the next
// check that the start finished.
constexpr uint32_t page_size = 4096;

// Adds every probed byte, so that the reads cannot be left out.
volatile uint8_t probe_sum = 0;

bool process_image_name(uint32_t wanted, uint32_t& process_id, std::u16string& name)
{
    // Cleared first so that the early failures leave a defined id; a failure of the image name
    // query leaves the real id in place.
    process_id = 0;
    auto query = reinterpret_cast<nt::query_information_process_fn>(get_system_routine(u"ZwQueryInformationProcess"));
    if (!query) {
        name = u"(address error)";
        return false;
    }
    nt::handle process = nullptr;
    if (!nt::success(nt::open_process(&process, wanted))) {
        name = u"(open error)";
        return false;
    }
    bool ok = false;
    nt::process_basic_information basic {};
    uint32_t need = 0;
    if (!nt::success(query(process, nt::process_information_class::basic, &basic, sizeof basic, &need))) {
        name = u"(query error)";
    } else if ((process_id = uint32_t(basic.unique_process_id)) == nt::idle_process_id) {
        name = u"Idle";
        ok = true;
    } else if (process_id == nt::system_process_id) {
        name = u"System";
        ok = true;
    } else if (query(process, nt::process_information_class::image_file_name, nullptr, 0, &need) !=
               nt::status::info_length_mismatch) {
        name = u"(query error 2)";
    } else {
        // The size query only reports the bytes needed. The buffer is never smaller than the
        // string header, because the cast below reads a whole header.
        std::vector<uint8_t> buffer(std::max<size_t>(need, sizeof(nt::unicode_string)));
        if (!nt::success(query(process, nt::process_information_class::image_file_name, buffer.data(),
                               uint32_t(buffer.size()), &need))) {
            name = u"(query error 3)";
        } else {
            // The header's text pointer is expected to lead into this buffer, so the text is
            // copied out before the buffer goes.
            unicode_string_to_wstring_trim(name, *reinterpret_cast<const nt::unicode_string*>(buffer.data()));
            strip_directory_w(name);
            ok = true;
        }
    }
    // Every path past the successful open comes through here, so the handle is closed whether or
    // not a name was found.
    nt::close(process);
    return ok;
}

bool probe_range(const void* address, uint32_t length, bool write)
{
    auto* p = static_cast<uint8_t*>(const_cast<void*>(address));
    auto visit = [&](uint8_t* at) {
        uint8_t saved;
        if (!nt::probe_read_byte(at, saved)) return false;
        probe_sum = uint8_t(probe_sum + saved);
        return !write || (nt::probe_write_byte(at, 0) && nt::probe_write_byte(at, saved));
    };
    if (length == 0) return true;
    if (!visit(p)) return false;
    // The next page boundary strictly above p, since p's own page has been visited. With p at
    // 0x1FF0 and length 0x2020 the visits are 0x1FF0, 0x2000, 0x3000, 0x4000 and finally 0x400F.
    uintptr_t first_page = (reinterpret_cast<uintptr_t>(p) / page_size + 1) * page_size;
    uintptr_t end = reinterpret_cast<uintptr_t>(p) + length;
    for (uintptr_t at = first_page; at < end; at += page_size)
        if (!visit(reinterpret_cast<uint8_t*>(at))) return false;
    return visit(p + length - 1);
}

}  // namespace

bool thread_process_image_name(nt::kthread* thread, uint32_t& process_id, std::u16string& name)
{
    if (nt::current_irql() != nt::passive_level) {
        process_id = 0;
        name = u"(not PASSIVE_LEVEL)";
        return false;
    }
    return process_image_name(nt::thread_process_id(thread), process_id, name);
}

std::u16string irp_requestor_name(const nt::irp& request)
{
    if (request.cancelled) return u"(IRP cancelled)";
    if (nt::current_irql() != nt::passive_level) return u"(not PASSIVE_LEVEL)";
    uint32_t id = 0;
    std::u16string name;
    // On failure the name already holds the reason, so it goes back without an id.
    if (!process_image_name(request.process_id, id, name)) return name;
    return format(u"%? (%u)", name, id);
}

int dont_load_check(const char16_t* service_key, uint32_t value)
{
    reg_key key;
    reg_key_open(key, service_key, nullptr, nt::key_all_access);
    // Stays zero when the value is missing, so a first start counts as one with no unfinished
    // predecessor.
    uint32_t previous = 0;
    if (reg_key_query(key, u"dont_load", &previous, 4, reg_dword) && previous != 0) {
        // The previous start did not finish: skip this one, try again next time.
        uint32_t zero = 0;
        reg_key_set(key, u"dont_load", &zero, 4, reg_dword);
        return 0;
    }
    reg_key_set(key, u"dont_load", &value, 4, reg_dword);
    // Flushed before the start goes on, because a crash could otherwise lose the flag that the
    // next boot must see.
    reg_key_flush(key);
    return 1;
}

void dont_load_set(const char16_t* service_key, uint32_t value)
{
    reg_key key;
    if (!reg_key_open(key, service_key, nullptr, nt::key_all_access)) return;
    reg_key_set(key, u"dont_load", &value, 4, reg_dword);
    reg_key_flush(key);
}

bool touch_pages_read(const void* address, uint32_t length)
{
    return probe_range(address, length, false);
}

bool touch_pages_write(void* address, uint32_t length)
{
    return probe_range(address, length, true);
}

void memory_access_report(const char* text, const char* name, const void* address)
{
    trace_msg(format(text, name, address));
}

void memory_access_report_n(const char* text, const char* name, const void* address, uint32_t length)
{
    trace_msg(format(text, name, address, length));
}

bool check_memory_access(const void* address, uint32_t length, uint32_t mode, const char* name)
{
    if (length == 0) return true;
    if (!nt::is_address_valid(address)) {
        if (name) memory_access_report("%s: memory access failure %p\n", name, address);
        return false;
    }
    bool kernel_space = reinterpret_cast<uintptr_t>(address) > nt::highest_user_address;
    // With both side bits or neither set, neither comparison below matches and the address may lie
    // on either side.
    uint32_t side = mode & (memory_user_space | memory_kernel_space);
    if ((kernel_space && side == memory_user_space) || (!kernel_space && side == memory_kernel_space)) {
        if (name) memory_access_report("%s: memory access mode failure %p\n", name, address);
        return false;
    }
    // True here rests on the address and side tests alone; the probe bits have no effect for
    // kernel addresses or at raised IRQL.
    if (kernel_space || nt::current_irql() != nt::passive_level) return true;
    // The two probe modes share bit 0x100, so the whole mask is compared. Mode 0x112 gives 0x100
    // here and skips the read probe, but matches 0x102 below.
    if ((mode & memory_probe_read) == memory_probe_read && !touch_pages_read(address, length)) {
        if (name) memory_access_report_n("%s: memory access read seh failure %p %u\n", name, address, length);
        return false;
    }
    if ((mode & memory_probe_write) == memory_probe_write && !touch_pages_write(const_cast<void*>(address), length)) {
        if (name) memory_access_report_n("%s: memory access write seh failure %p %u\n", name, address, length);
        return false;
    }
    return true;
}

void unicode_string_to_wstring_trim(std::u16string& out, const nt::unicode_string& in)
{
    out.assign(nt::view_of(&in));
    while (!out.empty() && out.back() == u'\0') out.pop_back();
}

std::u16string& unicode_string_to_wstring(std::u16string& out, const nt::unicode_string& in)
{
    unicode_string_to_wstring_trim(out, in);
    return out;
}

void init_unicode_string(const char16_t* text, nt::unicode_string& out)
{
    size_t n = 0;
    while (text && text[n]) ++n;
    // The text is not copied, so it must outlive the counted string. A null text gives a null
    // buffer of length 0.
    out.buffer = const_cast<char16_t*>(text);
    // Lengths count bytes without the terminator: three characters give 6. The cap is the largest
    // even 16-bit number, so 40,000 characters are cut to 32,767.
    out.length = out.maximum_length = uint16_t(std::min<size_t>(n * 2, 0xFFFE));
}

}  // namespace cl
