// process_snapshot.cpp: the process snapshot over /proc: every numeric entry
// is a process, unless it has ended and waits to be collected; its name is
// the base name of its executable link, or the short name in its stat line
// when the link cannot be read.
#include "platform/win32/sysinfo/process_snapshot.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/machine/text.h"
#include "platform/win32/sync/win_error.h"
#include "platform/win32/sysinfo/toolhelp_modules.h"

namespace win {

namespace {

constexpr uint32_t error_no_more_files = 18;

struct process {
    uint32_t id, parent;
    std::string name;   // UTF-8
};

class snapshot_object final : public kernel_object {
public:
    std::vector<process> processes;
    size_t next = 0;
};

// False when the process has gone.
bool read_process(const std::string& dir, process& p)
{
    std::string stat;
    std::ifstream in(dir + "/stat");
    if (!std::getline(in, stat)) return false;
    uint32_t& parent = p.parent;
    parent = 0;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const size_t open = stat.find('('), close = stat.rfind(')');
    std::string name;
    if (open != std::string::npos && close != std::string::npos && close > open) {
        name = stat.substr(open + 1, close - open - 1);
        // A process that has ended and waits for its parent to collect it
        // is gone for the list: it can no longer be opened or ended.
        if (close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) return false;
        if (close + 4 < stat.size()) parent = uint32_t(std::strtoul(stat.c_str() + close + 4, nullptr, 10));
    }
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, size_t(n));
        machine::strip_deleted_mark(path);
        const size_t slash = path.rfind('/');
        name = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    p.name = name;
    return true;
}

// The host's UTF-8 name as UTF-16, cut to fit the field with its NUL; a name
// that is no valid UTF-8 keeps its ASCII and gets '?' for the rest.
void copy_name(const std::string& utf8, char16_t (&out)[260])
{
    std::u16string wide;
    if (!machine::to_utf16(utf8, wide)) {
        wide.clear();
        for (char c : utf8) wide += uint8_t(c) < 0x80 ? char16_t(c) : u'?';
    }
    const size_t n = std::min(wide.size(), std::size(out) - 1);
    std::copy_n(wide.begin(), n, out);
    out[n] = 0;
}

bool fill(handle snapshot, process_entry32w* entry, bool first)
{
    auto s = reference_handle_as<snapshot_object>(snapshot);
    if (!s) return false;
    if (!entry) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    if (first) s->next = 0;
    if (s->next >= s->processes.size()) {
        set_last_error(error_no_more_files);
        return false;
    }
    const process& p = s->processes[s->next++];
    const uint32_t size = entry->size;
    std::memset(entry, 0, sizeof *entry);
    entry->size = size;
    entry->process_id = p.id;
    entry->parent_process_id = p.parent;
    entry->threads = 1;
    copy_name(p.name, entry->exe_file);
    return true;
}

}  // namespace

handle create_toolhelp32_snapshot(uint32_t flags, uint32_t process_id)
{
    if (flags == th32cs_snapmodule) return create_module_snapshot(process_id);
    if (!(flags & th32cs_snapprocess)) {
        set_last_error(error_invalid_parameter);
        return invalid_handle_value;
    }
    auto s = std::make_shared<snapshot_object>();
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        set_last_error(5);   // access denied
        return invalid_handle_value;
    }
    while (const dirent* e = ::readdir(proc)) {
        const std::string id = e->d_name;
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        process p;
        p.id = uint32_t(std::strtoul(id.c_str(), nullptr, 10));
        if (read_process("/proc/" + id, p)) s->processes.push_back(std::move(p));
    }
    ::closedir(proc);
    const handle h = insert_handle(s);
    return h ? h : invalid_handle_value;
}

bool process32_first_w(handle snapshot, process_entry32w* entry) { return fill(snapshot, entry, true); }
bool process32_next_w(handle snapshot, process_entry32w* entry) { return fill(snapshot, entry, false); }

}  // namespace win
