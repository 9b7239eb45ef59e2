// psapi.cpp: a process's modules from its module snapshot, with the file
// that the process runs moved to the front as the system lists it.
#include "platform/win32/sysinfo/psapi.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/machine/text.h"
#include "platform/win32/crash/module_snapshot.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/win_error.h"
#include "platform/win32/sysinfo/toolhelp_modules.h"

namespace win {

namespace {

// Answers module queries about a process from a list built afresh on each call. Both public
// functions go through process_modules, which checks that the process still runs, copies its
// module snapshot and puts the program file first; they then pick bases or one path from the
// result.
struct process_module {
    hmodule base = nullptr;
    std::u16string path;
};

// The program file's path in the platform's form; empty when it cannot be read.
std::u16string program_path(uint32_t pid)
{
    char target[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    std::string path(target, size_t(n));
    machine::strip_deleted_mark(path);
    return platform_module_path(path);
}

// False (with the last error) when the process cannot be read.
bool process_modules(handle process, std::vector<process_module>& out)
{
    const uint32_t pid = get_process_id(process);
    if (!pid) {
        set_last_error(error_invalid_handle);
        return false;
    }
    uint32_t code = 0;
    if (!get_exit_code_process(process, &code) || code != still_active) {
        set_last_error(error_partial_copy);
        return false;
    }
    const handle snapshot = create_module_snapshot(pid);
    if (snapshot == invalid_handle_value) {
        // Replaces whatever error the snapshot left, so an unreadable process is reported the same
        // way at each step from here on.
        set_last_error(error_partial_copy);
        return false;
    }
    module_entry32w entry{};
    entry.size = sizeof entry;
    for (bool more = module32_first_w(snapshot, &entry); more; more = module32_next_w(snapshot, &entry))
        out.push_back({entry.module, entry.exe_path});
    close_handle(snapshot);
    const std::u16string program = program_path(pid);
    // The match is by exact path, so program_path must yield the same form as the snapshot's
    // entries. Without a match the call fails, since no entry could be put first.
    auto it = std::find_if(out.begin(), out.end(), [&](const process_module& m) { return m.path == program; });
    if (it == out.end()) {
        set_last_error(error_partial_copy);
        return false;
    }
    // Only the range up to the program is rotated, which keeps the others in order: A, B, P, C
    // becomes P, A, B, C.
    std::rotate(out.begin(), it, it + 1);
    return true;
}

}  // namespace

bool enum_process_modules(handle process, hmodule* modules, uint32_t bytes, uint32_t* needed)
{
    std::vector<process_module> list;
    if (!needed || (bytes && !modules)) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    if (!process_modules(process, list)) return false;
    *needed = uint32_t(list.size() * sizeof(hmodule));
    // A short buffer still succeeds, with needed holding the full size. With 8-byte handles, five
    // modules and 20 bytes, needed is 40 and two bases are written.
    const size_t fit = std::min<size_t>(list.size(), bytes / sizeof(hmodule));
    for (size_t i = 0; i < fit; ++i) modules[i] = list[i].base;
    set_last_error(error_success);
    return true;
}

uint32_t get_module_file_name_ex_w(handle process, hmodule module, char16_t* name, uint32_t size)
{
    std::vector<process_module> list;
    if (!name || !size) {
        set_last_error(error_invalid_parameter);
        return 0;
    }
    if (!process_modules(process, list)) return 0;
    // begin() is the program and always exists here, because process_modules succeeds only after
    // finding it.
    auto it = module ? std::find_if(list.begin(), list.end(), [&](const process_module& m) { return m.base == module; })
                     : list.begin();
    if (it == list.end()) {
        set_last_error(error_invalid_handle);
        return 0;
    }
    const size_t n = std::min<size_t>(it->path.size(), size - 1);
    std::copy_n(it->path.begin(), n, name);
    name[n] = 0;
    // A cut path shows only in the last error: for 30 units and size 10, nine units and the NUL
    // are written and 9 is returned.
    set_last_error(n < it->path.size() ? error_insufficient_buffer : error_success);
    return uint32_t(n);
}

}  // namespace win
