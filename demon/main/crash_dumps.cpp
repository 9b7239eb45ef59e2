// crash_dumps.cpp: the dump counts in global.ini; names are compared
// without regard to case, times as packed UTC date-times.
#include "demon/main/crash_dumps.h"

#include <algorithm>

#include "common/file/files.h"
#include "common/ini/ini_file.h"
#include "common/strutil/compare.h"
#include "common/text/int_text.h"
#include "demon/main/tray_state.h"
#include "demon/system/dir_listing.h"
#include "platform/win32/file/folders.h"

namespace demon {
namespace {

// Counts the system's minidumps and the service's own dumps at start-up and keeps the results in
// global.ini. For the system's dumps, the names stored last time are compared with the names a
// directory walk finds now; the walk's callback reaches the count in progress through a file-wide
// pointer, so counts must not overlap. The service's dumps are judged by file time against one
// stored stamp that both files share.
constexpr char16_t seen_section[] = u"seen_dumps";

bool equal_nocase(std::u16string_view a, std::u16string_view b)
{
    return cl::wcsnicmp_len(a.data(), a.size(), b.data(), b.size()) == 0;
}

// The state of one count: the names seen last time, the names found now and
// the count being raised. One count runs at a time (start-up only).
struct bluescreen_count {
    std::vector<std::u16string> seen, current;
    uint32_t count = 0;
};
bluescreen_count* running = nullptr;

// An unsigned decimal value; def when missing or not a number.
uint64_t read_u64(cl::ini_file& ini, std::u16string_view section, std::u16string_view key, uint64_t def)
{
    std::u16string text;
    if (!ini.get_string_fresh(section, key, text) || text.empty()) return def;
    uint64_t v = 0;
    for (char16_t c : text) {
        // The limit is tested before the multiplication, so v * 10 + 9 cannot overflow. The
        // largest value accepted is 18446744073709551609; a larger one gives def, as does a sign
        // or a space.
        if (c < u'0' || c > u'9' || v > (UINT64_MAX - 9) / 10) return def;
        v = v * 10 + uint64_t(c - u'0');
    }
    return v;
}

std::u16string windows_dir()
{
    char16_t buffer[win::max_path] = {};
    const uint32_t n = win::get_windows_directory_w(buffer, win::max_path);
    // A length of max_path or more means the buffer was too small and holds no usable path.
    std::u16string dir(buffer, n < win::max_path ? n : 0);
    if (dir.empty() || dir.back() != u'\\') dir += u'\\';
    return dir;
}

}  // namespace

bool collect_dump_file(const std::u16string&, const win::win32_find_data& entry)
{
    if (entry.file_attributes & win::file_attribute_directory) return false;
    if (!running) return true;
    const std::u16string name(entry.file_name);
    running->current.push_back(name);
    if (std::none_of(running->seen.begin(), running->seen.end(),
                     [&](const std::u16string& s) { return equal_nocase(s, name); }))
        ++running->count;
    return true;
}

void count_bluescreens()
{
    cl::ini_file& global = tray().global_ini;
    const std::u16string pattern = windows_dir() + u"Minidump\\*.dmp";
    bluescreen_count state;
    const bool had_count = global.key_exists(seen_section, u"count");
    state.count = uint32_t(read_u64(global, seen_section, u"count", 0));
    std::vector<std::u16string> keys, values;
    global.get_keys_values(seen_section, keys, values);
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (cl::starts_with_w(keys[i], u"name"))
            state.seen.push_back(values[i]);
    running = &state;
    find_files(pattern, collect_dump_file);
    running = nullptr;
    // On the first run every dump looks new, so the count starts at 0 and only the names are kept.
    // Later, with count 2, seen a and b, and found b and c, the count becomes 3.
    if (!had_count) state.count = 0;
    // The old names were read above and must go before the new ones are numbered from name0, or a
    // shorter list would leave stale entries behind.
    global.delete_section(seen_section);
    global.set_uint(seen_section, u"count", state.count, true);
    for (size_t i = 0; i < state.current.size(); ++i)
        global.set_string(seen_section, (u"name" + cl::uint_to_wstring(uint32_t(i))).c_str(), state.current[i], true);
}

bool service_dump_marker(const std::u16string& path)
{
    if (!cl::file_exists(path)) return false;
    cl::packed_time stamp;
    if (!cl::file_time_stamp(path, stamp, true)) return false;
    cl::ini_file& global = tray().global_ini;
    if (stamp.value() <= read_u64(global, u"All", u"last_service_dump", 0)) return false;
    global.set_uint64(u"All", u"last_service_dump", stamp.value(), true);
    return true;
}

bool count_service_dumps()
{
    const std::u16string& dir = tray().data_dir;
    // Both files are tested before the results are combined, since each test may move the shared
    // stamp. With 50 stored, maxidump at 100 and minidump at 110, the stamp ends at 110 and the
    // count grows by one.
    const bool maxi = service_dump_marker(dir + u"maxidump.dmp");
    const bool mini = service_dump_marker(dir + u"minidump.dmp");
    if (!maxi && !mini) return false;
    cl::ini_file& global = tray().global_ini;
    global.set_int(u"All", u"service_dump_count", global.get_int(u"All", u"service_dump_count", 0) + 1, false);
    global.flush();
    return true;
}

void count_crash_dumps()
{
    count_bluescreens();
    count_service_dumps();
}

}  // namespace demon
