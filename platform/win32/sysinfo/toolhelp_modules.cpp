// toolhelp_modules.cpp: a process's modules from /proc/<pid>/maps: each file
// that backs a mapping is one module, spanning its mappings; names are the
// file names, paths the platform's form of the host path.
#include "platform/win32/sysinfo/toolhelp_modules.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/machine/text.h"
#include "platform/win32/crash/module_snapshot.h"
#include "platform/win32/sync/win_error.h"

namespace win {

namespace {

constexpr uint32_t error_no_more_files = 18;
// A map longer than this is cut: the modules it names so far are kept.
constexpr size_t max_map_lines = 200000;

struct module {
    uint64_t base = 0, end = 0;
    std::u16string name, path;
};

class module_snapshot_object final : public kernel_object {
public:
    uint32_t process_id = 0;
    std::vector<module> modules;
    size_t next = 0;
};

// "start-end perms offset dev inode   path": the path is the rest of the
// line after the fifth field and may hold blanks.
bool parse_line(const std::string& line, uint64_t& start, uint64_t& end, std::string& path)
{
    size_t at = 0;
    for (int field = 0; field < 5; ++field) {
        at = line.find(' ', at);
        if (at == std::string::npos) return false;
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) return false;
    }
    path = line.substr(at);
    if (path.empty() || path.front() != '/') return false;   // anonymous, [heap], [stack] ...
    if (machine::strip_deleted_mark(path)) return false;   // the file is gone: nothing to read from it
    char* rest = nullptr;
    errno = 0;
    start = std::strtoull(line.c_str(), &rest, 16);
    if (errno || !rest || *rest != '-') return false;
    end = std::strtoull(rest + 1, nullptr, 16);
    return !errno && end > start;
}

template <size_t n>
void copy_text(const std::u16string& text, char16_t (&out)[n])
{
    const size_t count = std::min(text.size(), n - 1);
    std::copy_n(text.begin(), count, out);
    out[count] = 0;
}

bool fill(handle snapshot, module_entry32w* entry, bool first)
{
    auto s = reference_handle_as<module_snapshot_object>(snapshot);
    if (!s) return false;
    if (!entry) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    if (first) s->next = 0;
    if (s->next >= s->modules.size()) {
        set_last_error(error_no_more_files);
        return false;
    }
    const module& m = s->modules[s->next++];
    const uint32_t size = entry->size;
    std::memset(entry, 0, sizeof *entry);
    entry->size = size;
    entry->module_id = 1;
    entry->process_id = s->process_id;
    entry->glblcnt_usage = entry->proccnt_usage = 0xFFFF;
    entry->mod_base_addr = reinterpret_cast<uint8_t*>(m.base);
    entry->mod_base_size = uint32_t(std::min<uint64_t>(m.end - m.base, UINT32_MAX));
    entry->module = entry->mod_base_addr;
    copy_text(m.name, entry->module_name);
    copy_text(m.path, entry->exe_path);
    return true;
}

}  // namespace

handle create_module_snapshot(uint32_t process_id)
{
    const std::string dir = process_id ? "/proc/" + std::to_string(process_id) : std::string("/proc/self");
    std::ifstream in(dir + "/maps");
    if (!in) {
        set_last_error(error_access_denied);
        return invalid_handle_value;
    }
    auto s = std::make_shared<module_snapshot_object>();
    s->process_id = process_id;
    std::map<std::string, size_t> seen;   // host path to its module
    std::string line, path;
    for (size_t n = 0; n < max_map_lines && std::getline(in, line); ++n) {
        uint64_t start = 0, end = 0;
        if (!parse_line(line, start, end, path)) continue;
        auto [it, added] = seen.emplace(path, s->modules.size());
        if (!added) {
            module& m = s->modules[it->second];
            m.base = std::min(m.base, start);
            m.end = std::max(m.end, end);
            continue;
        }
        module m;
        m.base = start;
        m.end = end;
        std::string name = path.substr(path.rfind('/') + 1);
        if (!machine::to_utf16(name, m.name)) {
            m.name.clear();
            for (char c : name) m.name += uint8_t(c) < 0x80 ? char16_t(c) : u'?';
        }
        m.path = platform_module_path(path);
        s->modules.push_back(std::move(m));
    }
    // A map that could not be read (the process ended meanwhile) is refused.
    if (s->modules.empty() && in.bad()) {
        set_last_error(error_access_denied);
        return invalid_handle_value;
    }
    const handle h = insert_handle(s);
    return h ? h : invalid_handle_value;
}

bool module32_first_w(handle snapshot, module_entry32w* entry) { return fill(snapshot, entry, true); }
bool module32_next_w(handle snapshot, module_entry32w* entry) { return fill(snapshot, entry, false); }

}  // namespace win
