// minidump.cpp: the minidump writer. It gathers the modules (asking the
// callback which to keep and whether with their data segments), the memory
// ranges (stack, data segments, full memory, the callback's own ranges),
// lays the file out and writes it; memory is read with process_vm_readv so
// that an unreadable page gives zeros instead of a second fault. Everything
// it gathers lives in space reserved with the program: it allocates no
// memory and takes no lock, so that it can write the dump of a thread that
// crashed while holding the heap's lock.
#include "platform/win32/crash/minidump.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/machine/path_map.h"
#include "platform/win32/crash/module_snapshot.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

// The last error checked_write leaves when the dump type has a bit outside
// minidump_valid_type_flags.
constexpr uint32_t invalid_type_error = 0x80070057;
constexpr uint32_t error_busy = 170;
// A writable mapping above 64 MiB is left out whole, never cut short. One that would take the sum
// past 512 MiB is also passed over, but the search goes on: at 500 MiB a 20 MiB mapping is skipped
// and a later 10 MiB one still goes in.
constexpr uint64_t full_memory_region_cap = uint64_t(64) << 20;
constexpr uint64_t full_memory_total_cap = uint64_t(512) << 20;
constexpr uint64_t stack_cap = uint64_t(256) << 10;
const handle current_process_pseudo = reinterpret_cast<handle>(intptr_t(-1));

// Bounds of the fixed tables below. What does not fit is dropped without an error, so a very large
// process gives a dump with fewer ranges and not a failed one.
constexpr size_t max_mappings = 8192;
constexpr size_t max_modules = 1024;
constexpr size_t max_ranges = 16384;
constexpr size_t copy_buffer_size = size_t(1) << 20;

// Covers start up to but not including end, as the kernel lists it.
struct mapping {
    uint64_t start, end;
    bool readable, writable;
};

struct range {
    uint64_t start, size;
};

// What one dump gathers, reserved with the program (zero pages until a dump
// touches them). One dump is written at a time.
struct writer_space {
    // Filled by read_maps; stack, data segments and full memory are all cut from this one picture
    // of the address space.
    mapping maps[max_mappings];
    size_t map_count;
    fixed_module_entry modules[max_modules];
    uint32_t module_flags[max_modules];
    size_t module_count;
    // Ranges as they were asked for, in any order and possibly overlapping. merge_wanted turns
    // them into `memory`, which never holds more entries than this and so needs no bounds check of
    // its own.
    range wanted[max_ranges];
    size_t wanted_count;
    range memory[max_ranges];
    size_t memory_count;
    // File offsets, index for index with `memory`; name_rvas goes with `modules` in the same way.
    // The layout pass fills both and the write pass relies on them.
    uint64_t data_rvas[max_ranges];
    uint32_t name_rvas[max_modules];
    uint8_t copy[copy_buffer_size];
    char text[65536];
};
writer_space space;
// Claimed by exchange in checked_write. A second caller does not wait: it gets error_busy, so
// nobody can hang here.
std::atomic<bool> writing{false};

// Leaves p on the first character that is no lower-case hex digit, so the caller can check the
// separator: "1a-" gives 26 with p on the "-". Without a digit the result is 0 and p does not
// move.
uint64_t parse_hex(const char*& p, const char* end)
{
    uint64_t v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + uint64_t(c - 'a' + 10);
        else break;
    }
    return v;
}

// One line of /proc/self/maps: "start-end perms offset dev inode path".
void add_mapping(const char* line, const char* end)
{
    if (space.map_count == max_mappings)
        return;
    const char* p = line;
    const uint64_t start = parse_hex(p, end);
    if (p == end || *p != '-')
        return;
    ++p;
    const uint64_t stop = parse_hex(p, end);
    // p stands on the blank before the permissions, and p[1] and p[2] are read below, hence at
    // least three characters. For " r-xp" p[1] is "r" and p[2] is "-": readable, not writable.
    if (end - p < 3 || *p != ' ')
        return;
    // The kernel's own pages (vvar) fault on read even when listed.
    const std::string_view text(line, size_t(end - line));
    if (text.find("[vvar]") != std::string_view::npos || text.find("[vsyscall]") != std::string_view::npos)
        return;
    space.maps[space.map_count++] = {start, stop, p[1] == 'r', p[2] == 'w'};
}

void read_maps()
{
    // Reset before the open, so that a failure leaves an empty list and not the one of an earlier
    // dump. The dump then has no stack or segment memory but is still written.
    space.map_count = 0;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    size_t kept = 0;   // the start of a line that the last read cut
    for (;;) {
        // Reads behind the kept tail, so that a line cut by the last read becomes whole again.
        const ssize_t n = ::read(fd, space.text + kept, sizeof space.text - kept);
        if (n <= 0)
            break;
        const char* at = space.text;
        const char* end = space.text + kept + size_t(n);
        for (const char* nl; (nl = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at))));) {
            add_mapping(at, nl);
            at = nl + 1;
        }
        kept = size_t(end - at);
        if (kept == sizeof space.text)
            kept = 0;   // a line longer than the buffer: dropped
        // Moves the cut line to the front: if the buffer ends in "7f00-7f", these 7 bytes go to
        // offset 0 and the next read continues at offset 7. The two areas may overlap, which
        // memcpy does not allow.
        std::memmove(space.text, at, kept);
    }
    ::close(fd);
}

// The parts of a range that lie in readable mappings.
void add_readable(uint64_t start, uint64_t size)
{
    // For a size of 0, or one that wraps past the top of the address space, the end is not above
    // the start; the e > s test below then adds nothing.
    const uint64_t end = start + size;
    for (size_t i = 0; i < space.map_count && space.wanted_count < max_ranges; ++i) {
        const mapping& m = space.maps[i];
        if (!m.readable || m.end <= start || m.start >= end)
            continue;
        // Cuts the request to this mapping. Start 0x1800 with size 0x1000 over a readable
        // 0x1000-0x2000 and an unreadable 0x2000-0x3000 gives only 0x1800 with size 0x800.
        const uint64_t s = std::max(start, m.start), e = std::min(end, m.end);
        if (e > s)
            space.wanted[space.wanted_count++] = {s, e - s};
    }
}

// Sorts the wanted ranges in place and joins those that overlap or touch, so each byte is stored
// once. {0x1000, size 0x1000} and {0x1800, size 0x1000} become {0x1000, size 0x1800}. std::sort
// needs no heap memory, which matters on the crash path.
void merge_wanted()
{
    std::sort(space.wanted, space.wanted + space.wanted_count,
              [](const range& a, const range& b) { return a.start < b.start; });
    space.memory_count = 0;
    for (size_t i = 0; i < space.wanted_count; ++i) {
        const range& r = space.wanted[i];
        range* last = space.memory_count ? &space.memory[space.memory_count - 1] : nullptr;
        if (last && r.start <= last->start + last->size) {
            // The maximum keeps the longer end when the new range lies wholly inside the last one.
            last->size = std::max(last->start + last->size, r.start + r.size) - last->start;
        } else {
            space.memory[space.memory_count++] = r;
        }
    }
}

// Writes to a descriptor (the crash path) or through a file handle.
class file_writer {
public:
    // A descriptor of 0 or more wins over the handle. The writer owns neither and closes neither.
    file_writer(int fd, handle h) : fd(fd), file(h) {}
    bool put(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0 && ok) {
            const auto n = uint32_t(std::min<size_t>(size, 1u << 20));
            uint32_t written = 0;
            if (fd >= 0) {
                const ssize_t w = ::write(fd, p, n);
                // Interrupted before a byte went out: the same piece is tried again.
                if (w < 0 && errno == EINTR)
                    continue;
                // A short write to the descriptor goes on from where it stopped, and a write of 0
                // bytes counts as failure so that the loop ends. Through a handle any short write
                // is a failure, and the last error is left to write_file.
                written = w > 0 ? uint32_t(w) : 0;
                if (w <= 0) {
                    set_last_error(error_access_denied);
                    ok = false;
                }
            } else if (!write_file(file, p, n, &written, nullptr) || written != n) {
                ok = false;
            }
            p += written;
            size -= written;
            position += written;
        }
        return ok;
    }
    // Writes the bytes of the object as they lie in memory, so T must have exactly the file's
    // layout.
    template <class T>
    bool value(const T& v) { return put(&v, sizeof v); }
    // Copies process memory to the file through the reserved buffer, at most 1 MiB at a time. It
    // puts out exactly `size` bytes even where reading fails, because the offsets of the later
    // ranges are already fixed.
    bool memory(uint64_t start, uint64_t size)
    {
        while (size > 0 && ok) {
            const size_t n = size_t(std::min<uint64_t>(size, copy_buffer_size));
            iovec local{space.copy, n};
            iovec remote{reinterpret_cast<void*>(uintptr_t(start)), n};
            // A return of -1 clears the whole piece and a short count clears the rest of it, so no
            // bytes of the piece before it reach the file.
            const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            if (got < ssize_t(n))
                std::memset(space.copy + std::max<ssize_t>(got, 0), 0, n - size_t(std::max<ssize_t>(got, 0)));
            put(space.copy, n);
            start += n;
            size -= n;
        }
        return ok;
    }
    // Stays false after the first failure and turns every later put into a no-op; write_dump can
    // therefore write everything and look at it once at the end.
    bool ok = true;
    // Bytes written so far. The padding is worked out from it and must agree with the layout.
    uint64_t position = 0;

private:
    int fd;
    handle file;
};

#pragma pack(push, 4)
// The rva is an offset into the file and has only 32 bits, which is why write_dump limits the end
// of the data to 4 GiB.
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
// These sizes are what the offsets are computed from. Without the packing, reserved0 in
// dump_module would move from offset 92 to 96 and the struct would grow from 108 to 112 bytes.
static_assert(sizeof(dump_header) == 32 && sizeof(directory_entry) == 12 && sizeof(dump_thread) == 48);
static_assert(sizeof(dump_module) == 108 && sizeof(dump_exception) == 168 && sizeof(dump_system_info) == 56);

size_t units(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

// Four bytes of length, then the UTF-16 units with their terminator: "ab" takes 4 + 2 * 3 = 10
// bytes. The length stored in the file leaves the terminator out.
uint32_t string_size(const char16_t* text) { return uint32_t(4 + 2 * (units(text) + 1)); }

// The dump itself, on the reserved space; the caller holds `writing`.
bool write_dump(int fd, handle file, uint32_t dump_type, const minidump_exception_information* exception_param,
                const minidump_callback_information* callback_param)
{
    const auto pid = uint32_t(getpid());
    const bool with_callback = callback_param && callback_param->callback_routine;
    // Only to be called when with_callback holds, since it uses callback_param unchecked. A false
    // result means the callback refused or has no more to give.
    auto call = [&](uint32_t type, const minidump_module_callback* module, minidump_callback_output& out) {
        minidump_callback_input in;
        in.process_id = pid;
        in.process_handle = current_process_pseudo;
        in.callback_type = type;
        if (module)
            in.module = *module;
        return callback_param->callback_routine(callback_param->callback_param, &in, &out) != 0;
    };

    // Modules, with what the callback keeps of each.
    const size_t found = module_snapshot_into(space.modules, max_modules);
    // Kept modules are packed to the front of the same table. The count never passes i, so no
    // entry is overwritten before it has been looked at.
    space.module_count = 0;
    for (size_t i = 0; i < found; ++i) {
        uint32_t flags = module_write_module | module_write_misc_record | module_write_cv_record;
        if (dump_type & minidump_with_data_segs)
            flags |= module_write_data_seg;
        minidump_module_callback info;
        info.full_path = space.modules[i].path;
        info.base_of_image = space.modules[i].base;
        info.size_of_image = space.modules[i].size;
        minidump_callback_output out{};
        out.module_write_flags = flags;
        if (with_callback) {
            // The callback can drop a module by returning false, or change what is kept of it
            // through the flags; clearing module_write_module drops it too.
            if (!call(module_callback, &info, out))
                continue;
            flags = out.module_write_flags;
        }
        if (!(flags & module_write_module))
            continue;
        if (space.module_count != i)
            space.modules[space.module_count] = space.modules[i];
        space.module_flags[space.module_count++] = flags;
    }

    // Memory: the thread's stack first, then data segments, full memory and
    // the callback's ranges.
    read_maps();
    const exception_pointers* pointers = exception_param ? exception_param->exception_pointers : nullptr;
    context ctx{};
    if (pointers && pointers->context_record)
        ctx = *pointers->context_record;
    uint64_t sp = ctx.rsp;
    // Without a context the address of a local stands in for the stack pointer, so the dump shows
    // the stack of the thread that writes it.
    if (sp == 0) {
        volatile char here = 0;
        sp = uint64_t(uintptr_t(&here));
    }
    range stack{0, 0};
    for (size_t i = 0; i < space.map_count; ++i) {
        const mapping& m = space.maps[i];
        if (m.readable && sp >= m.start && sp < m.end) {
            // Starts 128 bytes lower, as x64 code here may use that red zone below its stack
            // pointer, and rounds down to 16: 0x7ffe1238 gives 0x7ffe11b0. The callers' frames lie
            // above, so the range runs upwards to the mapping's end or for 256 KiB.
            const uint64_t low = std::max<uint64_t>(m.start, (sp - 128) & ~uint64_t(15));
            stack = {low, std::min<uint64_t>(m.end - low, stack_cap)};
        }
    }
    // The stack goes in first, so a full table can never push it out.
    space.wanted_count = 0;
    if (stack.size)
        space.wanted[space.wanted_count++] = stack;
    for (size_t i = 0; i < space.module_count; ++i)
        if (space.module_flags[i] & module_write_data_seg)
            for (uint32_t k = 0; k < space.modules[i].segment_count; ++k)
                add_readable(space.modules[i].segment_start[k], space.modules[i].segment_size[k]);
    if (dump_type & minidump_with_full_memory) {
        uint64_t total = 0;
        for (size_t i = 0; i < space.map_count && space.wanted_count < max_ranges; ++i) {
            const mapping& m = space.maps[i];
            const uint64_t size = m.end - m.start;
            if (!m.readable || !m.writable || size > full_memory_region_cap || total + size > full_memory_total_cap)
                continue;
            space.wanted[space.wanted_count++] = {m.start, size};
            total += size;
        }
    }
    if (with_callback) {
        // One range per call, until the callback returns false or a size of 0. The callback must
        // come to such an end by itself, as nothing else stops the loop.
        for (;;) {
            minidump_callback_output out{};
            if (!call(memory_callback, nullptr, out) || out.memory.memory_size == 0)
                break;
            add_readable(out.memory.memory_base, out.memory.memory_size);
        }
        minidump_callback_output out{};
        out.cancel = {1, 0};
        call(cancel_callback, nullptr, out);
    }
    // The layout below depends on the merged count, so no range may be added after this.
    merge_wanted();

    // Layout.
    const bool has_exception = pointers && pointers->exception_record;
    const uint32_t streams = has_exception ? 5 : 4;
    // Offsets are fixed here before anything is written, and the writes below must follow in the
    // same order and sizes. With five streams: directory at 32, system info at 92, its string at
    // 148, threads at 156, context at 208, modules at 1440.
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
    at += 4 + uint32_t(space.module_count * sizeof(dump_module));
    for (size_t i = 0; i < space.module_count; ++i) {
        space.name_rvas[i] = at;
        at += string_size(space.modules[i].path);
        // Each name begins on a multiple of four; the write loop pads to the same boundary.
        at = (at + 3) & ~3u;
    }
    const uint32_t exception_rva = at;
    if (has_exception)
        at += sizeof(dump_exception);
    const uint32_t memory_list_rva = at;
    at += 4 + uint32_t(space.memory_count * sizeof(memory_descriptor));
    // 64 bits wide from here on, so that the sum of the ranges cannot wrap before it is checked.
    uint64_t data_at = (at + 15) & ~uint64_t(15);
    for (size_t i = 0; i < space.memory_count; ++i) {
        space.data_rvas[i] = data_at;
        data_at += space.memory[i].size;
    }
    // Checked before the first write, so a dump that is too large leaves the file as it was, and
    // the 32-bit casts of offsets and sizes below lose nothing.
    if (data_at > 0xFFFFFFFFull) {
        set_last_error(error_not_enough_memory);
        return false;
    }

    file_writer w(fd, file);
    dump_header header{minidump_signature, minidump_version, streams, directory_rva, 0, uint32_t(std::time(nullptr)),
                       dump_type};
    w.value(header);
    // The number of entries written must equal `streams`: the exception entry depends on the same
    // has_exception that chose 5 or 4.
    auto entry = [&](uint32_t type, uint32_t size, uint32_t rva) { w.value(directory_entry{type, {size, rva}}); };
    entry(system_info_stream, sizeof(dump_system_info), system_rva);
    entry(thread_list_stream, 4 + sizeof(dump_thread), thread_rva);
    entry(module_list_stream, 4 + uint32_t(space.module_count * sizeof(dump_module)), module_rva);
    if (has_exception)
        entry(exception_stream, sizeof(dump_exception), exception_rva);
    entry(memory_list_stream, 4 + uint32_t(space.memory_count * sizeof(memory_descriptor)), memory_list_rva);

    dump_system_info sys{};
    sys.processor_architecture = 9;   // x64
    sys.processor_level = 6;
    // The field is one byte: 300 processors are given as 255.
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
    // The list holds a single thread, the one given or else the caller; other threads are not
    // recorded.
    w.value(uint32_t(1));
    dump_thread thread{};
    thread.thread_id = thread_id;
    thread.stack.start_of_memory_range = stack.start;
    // Merging may have put the stack inside a larger range, so its bytes are found there and not
    // stored twice. A stack at 0x7000 in a range from 0x6000 whose data begins at 0x2000 in the
    // file is at 0x3000.
    for (size_t i = 0; i < space.memory_count && stack.size; ++i) {
        const range& m = space.memory[i];
        if (stack.start >= m.start && stack.start < m.start + m.size)
            thread.stack.memory = {uint32_t(stack.size), uint32_t(space.data_rvas[i] + (stack.start - m.start))};
    }
    thread.thread_context = {sizeof(context), context_rva};
    w.value(thread);
    // All zeros when no context was passed. The thread entry and the exception stream both point
    // to this one copy.
    w.value(ctx);

    w.value(uint32_t(space.module_count));
    for (size_t i = 0; i < space.module_count; ++i) {
        dump_module m{};
        m.base_of_image = space.modules[i].base;
        m.size_of_image = space.modules[i].size;
        m.module_name_rva = space.name_rvas[i];
        w.value(m);
    }
    for (size_t i = 0; i < space.module_count; ++i) {
        const char16_t* path = space.modules[i].path;
        const size_t n = units(path);
        w.value(uint32_t(2 * n));
        // Written with the terminator that the length before it does not count. "ab" has length 4
        // and takes 10 bytes, then two zeros bring it to 12.
        w.put(path, 2 * (n + 1));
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
        // Limited to the 15 slots of the array, whatever count the record claims. The chain in
        // `next` is not followed.
        ex.number_parameters = std::min(rec.number_parameters, exception_maximum_parameters);
        for (uint32_t i = 0; i < ex.number_parameters; ++i)
            ex.exception_information[i] = rec.exception_information[i];
        ex.thread_context = {sizeof(context), context_rva};
        w.value(ex);
    }
    w.value(uint32_t(space.memory_count));
    for (size_t i = 0; i < space.memory_count; ++i)
        w.value(memory_descriptor{space.memory[i].start,
                                  {uint32_t(space.memory[i].size), uint32_t(space.data_rvas[i])}});
    static const uint8_t pad[16] = {};
    // Brings the position to data_at's first value, the 16-byte boundary after the memory list.
    w.put(pad, size_t(((w.position + 15) & ~uint64_t(15)) - w.position));
    for (size_t i = 0; i < space.memory_count; ++i)
        w.memory(space.memory[i].start, space.memory[i].size);
    return w.ok;   // a failed write left its own error
}

// Checks what both entries check, takes the reserved space and writes.
bool checked_write(handle process, uint32_t process_id, int fd, handle file, uint32_t dump_type,
                   const minidump_exception_information* exception_param,
                   const minidump_callback_information* callback_param) noexcept
{
    if (dump_type & ~minidump_valid_type_flags) {
        set_last_error(invalid_type_error);
        return false;
    }
    const auto pid = uint32_t(getpid());
    // Only this process can be dumped: its pseudo handle or null, with its own id or 0. The handle
    // is checked only when there is no descriptor.
    if ((process != current_process_pseudo && process != nullptr) || (process_id != 0 && process_id != pid) ||
        (fd < 0 && (file == nullptr || file == invalid_handle_value))) {
        set_last_error(error_invalid_handle);
        return false;
    }
    // Taken after the argument checks and before the reserved space is touched, so a refused
    // caller cannot disturb the dump under way.
    if (writing.exchange(true)) {
        set_last_error(error_busy);
        return false;
    }
    const bool ok = write_dump(fd, file, dump_type, exception_param, callback_param);
    writing = false;
    return ok;
}

}  // namespace

handle get_current_process() { return current_process_pseudo; }

bool mini_dump_write_dump(handle process, uint32_t process_id, handle file, uint32_t dump_type,
                          const minidump_exception_information* exception_param, const void*,
                          const minidump_callback_information* callback_param)
{
    // Done here because this entry may run outside a crash. The descriptor entry does not do it
    // and uses the root remembered earlier, such as by crash_dump_file::prepare.
    remember_machine_root();
    return checked_write(process, process_id, -1, file, dump_type, exception_param, callback_param);
}

// The entry for the crash path. The descriptor stays the caller's, to be closed after success and
// failure alike.
bool mini_dump_write_dump_fd(int fd, uint32_t dump_type, const minidump_exception_information* exception_param,
                             const minidump_callback_information* callback_param) noexcept
{
    if (fd < 0) {
        set_last_error(error_invalid_handle);
        return false;
    }
    return checked_write(current_process_pseudo, 0, fd, nullptr, dump_type, exception_param, callback_param);
}

// Does the part that needs heap memory, mapping the path, ahead of time and keeps the result in a
// fixed array. It must have succeeded before create() is called in a crash.
bool crash_dump_file::prepare(std::u16string_view windows_path)
{
    remember_machine_root();
    std::filesystem::path mapped;
    // Cleared first, so that after a failed prepare create() reports error_path_not_found and does
    // not open an earlier path.
    host[0] = 0;
    if (!nt::success(machine::map_path(windows_path, mapped)))
        return false;
    const std::string text = mapped.string();
    // Equal is already too long, as the terminating zero needs a byte as well.
    if (text.size() >= sizeof host)
        return false;
    std::memcpy(host, text.c_str(), text.size() + 1);
    return true;
}

// Uses only the prepared array and plain system calls, so it works while the heap's lock is held.
// The caller owns the descriptor it returns.
int crash_dump_file::create() const noexcept
{
    if (!host[0]) {
        set_last_error(error_path_not_found);
        return -1;
    }
    // O_TRUNC is left out on purpose: the mode 0600 applies only to a new file, so an old one must
    // get its permissions below before its contents change. O_NOFOLLOW makes the open fail when
    // the last part of the path is a symbolic link.
    const int fd = ::open(host, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // With O_CREAT a missing file is no error, so ENOENT means that a directory on the way is
        // missing. Everything else, a symbolic link included, is reported as access denied.
        set_last_error(errno == ENOENT || errno == ENOTDIR ? error_path_not_found : error_access_denied);
        return -1;
    }
    // A dump an earlier crash left is the owner's alone before it is
    // emptied and written again.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        set_last_error(error_access_denied);
        return -1;
    }
    return fd;
}

}  // namespace win
