// minidump.cpp: the minidump writer. It gathers the modules (asking the
// callback which to keep and whether with their data segments), the memory
// ranges (stack, data segments, full memory, the callback's own ranges),
// lays the file out and writes it; memory is read with process_vm_readv so
// that an unreadable page gives zeros instead of a second fault.
#include "platform/win32/crash/minidump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

#include "platform/win32/crash/module_snapshot.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

constexpr uint32_t invalid_type_error = 0x80070057;
constexpr uint64_t full_memory_region_cap = uint64_t(64) << 20;
constexpr uint64_t full_memory_total_cap = uint64_t(512) << 20;
constexpr uint64_t stack_cap = uint64_t(256) << 10;
const handle current_process_pseudo = reinterpret_cast<handle>(intptr_t(-1));

struct mapping {
    uint64_t start, end;
    bool readable, writable;
};

std::vector<mapping> read_maps()
{
    std::vector<mapping> out;
    FILE* f = std::fopen("/proc/self/maps", "re");
    if (!f)
        return out;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%llx-%llx %7s", &start, &end, perms) != 3)
            continue;
        // The kernel's own page (vvar) faults on read even when listed.
        if (std::strstr(line, "[vvar]") || std::strstr(line, "[vsyscall]"))
            continue;
        out.push_back({start, end, perms[0] == 'r', perms[1] == 'w'});
    }
    std::fclose(f);
    return out;
}

struct range {
    uint64_t start, size;
};

// The parts of a range that lie in readable mappings.
void add_readable(std::vector<range>& out, const std::vector<mapping>& maps, uint64_t start, uint64_t size)
{
    const uint64_t end = start + size;
    for (const mapping& m : maps) {
        if (!m.readable || m.end <= start || m.start >= end)
            continue;
        const uint64_t s = std::max(start, m.start), e = std::min(end, m.end);
        if (e > s)
            out.push_back({s, e - s});
    }
}

std::vector<range> merge(std::vector<range> list)
{
    std::sort(list.begin(), list.end(), [](const range& a, const range& b) { return a.start < b.start; });
    std::vector<range> out;
    for (const range& r : list) {
        if (!out.empty() && r.start <= out.back().start + out.back().size) {
            const uint64_t end = std::max(out.back().start + out.back().size, r.start + r.size);
            out.back().size = end - out.back().start;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

class file_writer {
public:
    explicit file_writer(handle h) : file(h) {}
    bool put(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0 && ok) {
            const auto n = uint32_t(std::min<size_t>(size, 1u << 20));
            uint32_t written = 0;
            if (!write_file(file, p, n, &written, nullptr) || written != n)
                ok = false;
            p += n;
            size -= n;
            position += n;
        }
        return ok;
    }
    template <class T>
    bool value(const T& v) { return put(&v, sizeof v); }
    bool memory(uint64_t start, uint64_t size)
    {
        std::vector<uint8_t> buffer(std::min<uint64_t>(size, 1u << 20));
        while (size > 0 && ok) {
            const size_t n = size_t(std::min<uint64_t>(size, buffer.size()));
            iovec local{buffer.data(), n};
            iovec remote{reinterpret_cast<void*>(uintptr_t(start)), n};
            const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            if (got < ssize_t(n))
                std::memset(buffer.data() + std::max<ssize_t>(got, 0), 0, n - size_t(std::max<ssize_t>(got, 0)));
            put(buffer.data(), n);
            start += n;
            size -= n;
        }
        return ok;
    }
    bool ok = true;
    uint64_t position = 0;

private:
    handle file;
};

#pragma pack(push, 4)
struct location_descriptor {
    uint32_t data_size, rva;
};
struct memory_descriptor {
    uint64_t start_of_memory_range;
    location_descriptor memory;
};
struct dump_header {
    uint32_t signature, version, number_of_streams, stream_directory_rva, check_sum, time_date_stamp;
    uint64_t flags;
};
struct directory_entry {
    uint32_t stream_type;
    location_descriptor location;
};
struct dump_thread {
    uint32_t thread_id, suspend_count, priority_class, priority;
    uint64_t teb;
    memory_descriptor stack;
    location_descriptor thread_context;
};
struct dump_module {
    uint64_t base_of_image;
    uint32_t size_of_image, check_sum, time_date_stamp, module_name_rva;
    vs_fixed_file_info version_info;
    location_descriptor cv_record, misc_record;
    uint64_t reserved0, reserved1;
};
struct dump_exception {
    uint32_t thread_id, alignment;
    uint32_t exception_code, exception_flags;
    uint64_t exception_record, exception_address;
    uint32_t number_parameters, unused_alignment;
    uint64_t exception_information[15];
    location_descriptor thread_context;
};
struct dump_system_info {
    uint16_t processor_architecture, processor_level, processor_revision;
    uint8_t number_of_processors, product_type;
    uint32_t major_version, minor_version, build_number, platform_id, csd_version_rva;
    uint16_t suite_mask, reserved2;
    uint32_t cpu[6];
};
#pragma pack(pop)
static_assert(sizeof(dump_header) == 32 && sizeof(directory_entry) == 12 && sizeof(dump_thread) == 48);
static_assert(sizeof(dump_module) == 108 && sizeof(dump_exception) == 168 && sizeof(dump_system_info) == 56);

struct kept_module {
    module_entry entry;
    uint32_t flags;
};

uint32_t string_size(const std::u16string& s) { return uint32_t(4 + 2 * (s.size() + 1)); }

}  // namespace

handle get_current_process() { return current_process_pseudo; }

bool mini_dump_write_dump(handle process, uint32_t process_id, handle file, uint32_t dump_type,
                          const minidump_exception_information* exception_param, const void*,
                          const minidump_callback_information* callback_param)
{
    if (dump_type & ~minidump_valid_type_flags) {
        set_last_error(invalid_type_error);
        return false;
    }
    const auto pid = uint32_t(getpid());
    if ((process != current_process_pseudo && process != nullptr) || (process_id != 0 && process_id != pid) ||
        file == nullptr || file == invalid_handle_value) {
        set_last_error(error_invalid_handle);
        return false;
    }
    auto call = [&](uint32_t type, const minidump_module_callback* module, minidump_callback_output& out) {
        if (!callback_param || !callback_param->callback_routine)
            return false;
        minidump_callback_input in;
        in.process_id = pid;
        in.process_handle = current_process_pseudo;
        in.callback_type = type;
        if (module)
            in.module = *module;
        return callback_param->callback_routine(callback_param->callback_param, &in, &out) != 0;
    };

    // Modules, with what the callback keeps of each.
    std::vector<kept_module> modules;
    for (module_entry& m : module_snapshot()) {
        kept_module k{std::move(m), module_write_module | module_write_misc_record | module_write_cv_record};
        if (dump_type & minidump_with_data_segs)
            k.flags |= module_write_data_seg;
        minidump_module_callback info;
        info.full_path = k.entry.path.c_str();
        info.base_of_image = k.entry.base;
        info.size_of_image = k.entry.size;
        minidump_callback_output out{};
        out.module_write_flags = k.flags;
        if (callback_param && callback_param->callback_routine) {
            if (!call(module_callback, &info, out))
                continue;
            k.flags = out.module_write_flags;
        }
        if (k.flags & module_write_module)
            modules.push_back(std::move(k));
    }

    // Memory: the thread's stack first, then data segments, full memory and
    // the callback's ranges.
    const std::vector<mapping> maps = read_maps();
    const exception_pointers* pointers = exception_param ? exception_param->exception_pointers : nullptr;
    context ctx{};
    if (pointers && pointers->context_record)
        ctx = *pointers->context_record;
    uint64_t sp = ctx.rsp;
    if (sp == 0) {
        volatile char here = 0;
        sp = uint64_t(uintptr_t(&here));
    }
    range stack{0, 0};
    for (const mapping& m : maps)
        if (m.readable && sp >= m.start && sp < m.end) {
            const uint64_t low = std::max<uint64_t>(m.start, (sp - 128) & ~uint64_t(15));
            stack = {low, std::min<uint64_t>(m.end - low, stack_cap)};
        }
    std::vector<range> wanted;
    if (stack.size)
        wanted.push_back(stack);
    for (const kept_module& k : modules)
        if (k.flags & module_write_data_seg)
            for (const auto& [start, size] : k.entry.data_segments)
                add_readable(wanted, maps, start, size);
    if (dump_type & minidump_with_full_memory) {
        uint64_t total = 0;
        for (const mapping& m : maps) {
            const uint64_t size = m.end - m.start;
            if (!m.readable || !m.writable || size > full_memory_region_cap || total + size > full_memory_total_cap)
                continue;
            wanted.push_back({m.start, size});
            total += size;
        }
    }
    if (callback_param && callback_param->callback_routine) {
        for (;;) {
            minidump_callback_output out{};
            if (!call(memory_callback, nullptr, out) || out.memory.memory_size == 0)
                break;
            add_readable(wanted, maps, out.memory.memory_base, out.memory.memory_size);
        }
        minidump_callback_output out{};
        out.cancel = {1, 0};
        call(cancel_callback, nullptr, out);
    }
    const std::vector<range> memory = merge(std::move(wanted));

    // Layout.
    const bool has_exception = pointers && pointers->exception_record;
    const uint32_t streams = has_exception ? 5 : 4;
    uint32_t at = sizeof(dump_header);
    const uint32_t directory_rva = at;
    at += streams * sizeof(directory_entry);
    const uint32_t system_rva = at;
    at += sizeof(dump_system_info);
    const uint32_t csd_rva = at;
    at += 8;   // the empty service-pack string, padded to four bytes
    const uint32_t thread_rva = at;
    at += 4 + sizeof(dump_thread);
    const uint32_t context_rva = at;
    at += sizeof(context);
    const uint32_t module_rva = at;
    at += 4 + uint32_t(modules.size() * sizeof(dump_module));
    std::vector<uint32_t> name_rvas;
    for (const kept_module& k : modules) {
        name_rvas.push_back(at);
        at += string_size(k.entry.path);
        at = (at + 3) & ~3u;
    }
    const uint32_t exception_rva = at;
    if (has_exception)
        at += sizeof(dump_exception);
    const uint32_t memory_list_rva = at;
    at += 4 + uint32_t(memory.size() * sizeof(memory_descriptor));
    uint64_t data_at = (at + 15) & ~uint64_t(15);
    std::vector<uint64_t> data_rvas;
    for (const range& r : memory) {
        data_rvas.push_back(data_at);
        data_at += r.size;
    }
    if (data_at > 0xFFFFFFFFull) {
        set_last_error(error_not_enough_memory);
        return false;
    }

    file_writer w(file);
    dump_header header{minidump_signature, minidump_version, streams, directory_rva, 0, uint32_t(std::time(nullptr)),
                       dump_type};
    w.value(header);
    auto entry = [&](uint32_t type, uint32_t size, uint32_t rva) { w.value(directory_entry{type, {size, rva}}); };
    entry(system_info_stream, sizeof(dump_system_info), system_rva);
    entry(thread_list_stream, 4 + sizeof(dump_thread), thread_rva);
    entry(module_list_stream, 4 + uint32_t(modules.size() * sizeof(dump_module)), module_rva);
    if (has_exception)
        entry(exception_stream, sizeof(dump_exception), exception_rva);
    entry(memory_list_stream, 4 + uint32_t(memory.size() * sizeof(memory_descriptor)), memory_list_rva);

    dump_system_info sys{};
    sys.processor_architecture = 9;   // x64
    sys.processor_level = 6;
    sys.number_of_processors = uint8_t(std::min<long>(sysconf(_SC_NPROCESSORS_ONLN), 255));
    sys.product_type = 1;
    sys.platform_id = 2;
    sys.csd_version_rva = csd_rva;
    w.value(sys);
    w.value(uint32_t(0));
    w.value(uint16_t(0));
    w.put("\0\0", 2);   // pad the empty string to four bytes

    const uint32_t thread_id = exception_param && exception_param->thread_id ? exception_param->thread_id
                                                                              : uint32_t(gettid());
    w.value(uint32_t(1));
    dump_thread thread{};
    thread.thread_id = thread_id;
    thread.stack.start_of_memory_range = stack.start;
    for (size_t i = 0; i < memory.size() && stack.size; ++i)
        if (stack.start >= memory[i].start && stack.start < memory[i].start + memory[i].size) {
            thread.stack.memory = {uint32_t(stack.size), uint32_t(data_rvas[i] + (stack.start - memory[i].start))};
        }
    thread.thread_context = {sizeof(context), context_rva};
    w.value(thread);
    w.value(ctx);

    w.value(uint32_t(modules.size()));
    for (size_t i = 0; i < modules.size(); ++i) {
        dump_module m{};
        m.base_of_image = modules[i].entry.base;
        m.size_of_image = modules[i].entry.size;
        m.module_name_rva = name_rvas[i];
        w.value(m);
    }
    for (size_t i = 0; i < modules.size(); ++i) {
        const std::u16string& path = modules[i].entry.path;
        w.value(uint32_t(2 * path.size()));
        w.put(path.c_str(), 2 * (path.size() + 1));
        static const uint8_t zeros[16] = {};
        w.put(zeros, ((w.position + 3) & ~uint64_t(3)) - w.position);
    }
    if (has_exception) {
        const exception_record& rec = *pointers->exception_record;
        dump_exception ex{};
        ex.thread_id = thread_id;
        ex.exception_code = rec.exception_code;
        ex.exception_flags = rec.exception_flags;
        ex.exception_address = uint64_t(uintptr_t(rec.exception_address));
        ex.number_parameters = std::min(rec.number_parameters, exception_maximum_parameters);
        for (uint32_t i = 0; i < ex.number_parameters; ++i)
            ex.exception_information[i] = rec.exception_information[i];
        ex.thread_context = {sizeof(context), context_rva};
        w.value(ex);
    }
    w.value(uint32_t(memory.size()));
    for (size_t i = 0; i < memory.size(); ++i)
        w.value(memory_descriptor{memory[i].start, {uint32_t(memory[i].size), uint32_t(data_rvas[i])}});
    static const uint8_t pad[16] = {};
    w.put(pad, size_t(((w.position + 15) & ~uint64_t(15)) - w.position));
    for (const range& r : memory)
        w.memory(r.start, r.size);
    return w.ok;   // a failed write left its own error
}

}  // namespace win
