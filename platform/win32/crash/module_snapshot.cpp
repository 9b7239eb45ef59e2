// module_snapshot.cpp: the process's modules from dl_iterate_phdr: the span
// of each object's loadable segments is its image, the writable ones its
// data segments. The walk fills fixed records and allocates nothing; the
// snapshot as a list is made from those.
#include "platform/win32/crash/module_snapshot.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <link.h>
#include <unistd.h>

#include "platform/machine/root.h"

namespace win {
namespace {

// The machine root as a host path without a trailing slash.
char machine_root[4096];
// Zero until remember_machine_root runs; platform_path_into then finds no drive paths, and
// module_snapshot_into gives plain backslash names.
size_t machine_root_length = 0;

// UTF-8 to UTF-16 into out (capacity units with the NUL); a byte that is
// no part of a valid sequence stands for itself. Slashes become backslashes.
size_t widen_into(const char* text, size_t length, char16_t* out, size_t capacity)
{
    size_t n = 0;
    auto put = [&](char16_t c) {
        // One unit stays free for the NUL, so capacity must be at least 1. Units that don't fit
        // are dropped, which can split a surrogate pair at the cut.
        if (n + 1 < capacity)
            out[n++] = c == u'/' ? u'\\' : c;
    };
    for (size_t i = 0; i < length;) {
        const auto b = uint8_t(text[i]);
        uint32_t cp = b;
        size_t extra = 0;
        // Example: 0xC3 0xBC starts with cp = 0x03 and one byte to come; (0x03 << 6) | 0x3C gives
        // U+00FC.
        if (b >= 0xF0 && b < 0xF5) cp = b & 0x07, extra = 3;
        else if (b >= 0xE0) cp = b & 0x0F, extra = 2;
        else if (b >= 0xC2 && b < 0xE0) cp = b & 0x1F, extra = 1;
        bool valid = b < 0x80 || extra > 0;
        for (size_t k = 1; valid && k <= extra; ++k) {
            // Past the end a 0 is read instead, which is no continuation byte, so a sequence cut
            // short is invalid and nothing beyond length is touched.
            const auto c = uint8_t(i + k < length ? text[i + k] : 0);
            valid = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Only the first byte is consumed, and decoding restarts at the next: 0xE9 followed by 'a'
        // becomes U+00E9, then 'a'.
        if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            put(char16_t(b));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            put(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            put(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            put(char16_t(cp));
        }
        i += extra + 1;
    }
    out[n] = 0;
    return n;
}

// The platform's form of a host path, into out.
void platform_path_into(const char* host, const char* root, size_t root_length, char16_t* out, size_t capacity)
{
    const size_t length = std::strlen(host);
    // "<root>/<letter>" followed by the end or a slash is a drive.
    if (root_length > 0 && length >= root_length + 2 && std::memcmp(host, root, root_length) == 0 &&
        host[root_length] == '/' && host[root_length + 1] >= 'a' && host[root_length + 1] <= 'z' &&
        (length == root_length + 2 || host[root_length + 2] == '/') && capacity > 4) {
        out[0] = char16_t(host[root_length + 1] - 'a' + 'A');
        out[1] = u':';
        out[2] = u'\\';
        // Skips the slash after the letter; min covers a path that ends at the letter. With root
        // "/m", "/m/c/x" continues at index 5 and gives "C:\x", while "/m/c" gives "C:\".
        const size_t rest = std::min(length, root_length + 3);
        widen_into(host + rest, length - rest, out + 3, capacity - 3);
        return;
    }
    widen_into(host, length, out, capacity);
}

struct walk {
    fixed_module_entry* out;
    size_t capacity;
    size_t count;
    const char* root;
    size_t root_length;
};

// platform_path_into expects the slash right after root_length characters, so trailing ones must
// go. This allocates, hence the stored copy for the crash path.
std::string normal_root()
{
    std::string root = machine::root_path().lexically_normal().string();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// Called by dl_iterate_phdr for each object; a nonzero return ends the walk. The record is filled
// in place and counts only once w.count is raised, so a skipped object's record is overwritten by
// the next.
int add_module(dl_phdr_info* info, size_t, void* data)
{
    auto& w = *static_cast<walk*>(data);
    if (w.count == w.capacity)
        return 1;
    fixed_module_entry& entry = w.out[w.count];
    // These start values leave high <= low when the object has no loadable segment, and it is
    // skipped below.
    uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
    entry.segment_count = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
            continue;
        const uint64_t start = info->dlpi_addr + ph.p_vaddr;
        low = std::min(low, start);
        high = std::max(high, start + ph.p_memsz);
        // Writable segments beyond fixed_module_segments are not recorded, but they still widen
        // the image range.
        if ((ph.p_flags & PF_W) && entry.segment_count < fixed_module_segments) {
            entry.segment_start[entry.segment_count] = start;
            entry.segment_size[entry.segment_count] = ph.p_memsz;
            ++entry.segment_count;
        }
    }
    if (high <= low)
        return 0;
    const char* name = info->dlpi_name ? info->dlpi_name : "";
    char program[4096];
    // The loader reports the main program with an empty name, so its path comes from
    // /proc/self/exe. readlink adds no NUL, hence the byte held back; if it fails, the name stays
    // empty and the object is skipped.
    if (!*name && w.count == 0) {
        const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
        program[n > 0 ? size_t(n) : 0] = 0;
        name = program;
    }
    if (!*name)
        return 0;
    platform_path_into(name, w.root, w.root_length, entry.path, fixed_module_path_units);
    entry.base = low;
    // The field has 32 bits, so a larger span is capped instead of wrapping.
    entry.size = uint32_t(std::min<uint64_t>(high - low, std::numeric_limits<uint32_t>::max()));
    ++w.count;
    return 0;
}

size_t snapshot(fixed_module_entry* out, size_t capacity, const char* root, size_t root_length) noexcept
{
    walk w{out, capacity, 0, root, root_length};
    dl_iterate_phdr(add_module, &w);
    return w.count;
}

}  // namespace

// Must run before a crash, and again whenever the root changes, since module_snapshot_into reads
// only this copy. A root longer than the buffer is cut.
void remember_machine_root()
{
    const std::string root = normal_root();
    machine_root_length = std::min(root.size(), sizeof machine_root - 1);
    std::memcpy(machine_root, root.data(), machine_root_length);
    machine_root[machine_root_length] = 0;
}

size_t module_snapshot_into(fixed_module_entry* out, size_t capacity) noexcept
{
    return snapshot(out, capacity, machine_root, machine_root_length);
}

std::u16string platform_module_path(const std::string& host_path)
{
    const std::string root = normal_root();
    // UTF-16 never needs more units than UTF-8 has bytes, so this holds the whole path and its
    // NUL; the resize below drops the unused tail.
    std::u16string out(host_path.size() + 4, u'\0');
    platform_path_into(host_path.c_str(), root.c_str(), root.size(), out.data(), out.size());
    out.resize(std::char_traits<char16_t>::length(out.c_str()));
    return out;
}

std::vector<module_entry> module_snapshot()
{
    const std::string root = normal_root();
    // The records take over 2 KiB each, about 2 MiB together, so they live on the heap. Modules
    // past this number are left out.
    constexpr size_t capacity = 1024;
    auto fixed = std::make_unique<fixed_module_entry[]>(capacity);
    const size_t count = snapshot(fixed.get(), capacity, root.c_str(), root.size());
    std::vector<module_entry> list(count);
    for (size_t i = 0; i < count; ++i) {
        list[i].path = fixed[i].path;
        list[i].base = fixed[i].base;
        list[i].size = fixed[i].size;
        for (uint32_t k = 0; k < fixed[i].segment_count; ++k)
            list[i].data_segments.emplace_back(fixed[i].segment_start[k], fixed[i].segment_size[k]);
    }
    return list;
}

}  // namespace win
