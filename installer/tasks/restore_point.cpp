// restore_point.cpp: restore points through SRSetRestorePointW, bound at run
// time so that setup runs where System Restore is missing; every failure is
// only traced.
#include "installer/tasks/restore_point.h"

#include <algorithm>
#include <vector>

#include "common/dll/dll_cache.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/strutil/path.h"
#include "common/text/ascii_case.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"
#include "platform/win32/module/module.h"
#include "platform/win32/process/environment.h"

namespace setup {

namespace {

void write(cl::tracer* trace, const std::string& line)
{
    if (trace) cl::trace_write(trace, line);
}

// Reads the text back from the request, so the log shows it as cut. The search stops after 255
// characters even if no zero is found.
std::string description_of(const restore_point& r)
{
    const char16_t* d = r.request.description;
    return cl::to_utf8(std::u16string_view(d, size_t(std::find(d, d + 255, u'\0') - d)));
}

// Copies the text into the description, cut to `room` characters with the
// terminating zero.
void set_description(win::restore_point_info_w& request, std::u16string_view text, size_t room)
{
    // Clearing the whole field removes the rest of a longer earlier text and supplies the
    // terminating zero. room must be at least 1, since room - 1 would wrap at 0, and no larger
    // than the field.
    std::fill(std::begin(request.description), std::end(request.description), u'\0');
    std::copy_n(text.begin(), std::min(text.size(), room - 1), request.description);
}

// at may equal the path's length but not exceed it; the end is tested first, before the character
// is read.
bool followed_by_end_or_separator(std::u16string_view path, size_t at)
{
    return at == path.size() || path[at] == u';';
}

}  // namespace

int32_t set_restore_point(const win::restore_point_info_w& request, win::state_mgr_status& status)
{
    // The static keeps one binding for all calls, so a missing library or function shows up here
    // as a null pointer instead of stopping setup from loading.
    static cl::static_dll_func bound(u"SRCLIENT.DLL", "SRSetRestorePointW");
    auto* f = bound.as<win::sr_set_restore_point_w_fn>();
    if (!f) {
        status.status = win::error_mod_not_found;
        return 0;
    }
    return f(&request, &status);
}

void restore_point_init(restore_point& r)
{
    // available is left alone because it counts only once availability_known is set. Clearing
    // prepared makes the next begin check the helper and PATH again.
    r.name.clear();
    r.started = r.prepared = r.availability_known = false;
}

bool restore_point_available(restore_point& r)
{
    if (r.availability_known) return r.available;
    // Set before the first attempt, so a failure is remembered too and the system is not asked
    // again until restore_point_init.
    r.availability_known = true;
    r.available = false;
    if (!restore_point_prepare(nullptr)) return false;
    win::restore_point_info_w request;
    win::state_mgr_status status;
    request.event_type = win::begin_system_change;
    request.restore_point_type = application_install;
    set_description(request, u"restore point availability check", 256);
    if (!set_restore_point(request, status)) return false;
    // Closes the trial point under the sequence number its begin returned, typed as cancelled so
    // that it is not kept. Local structures are used, so r.request and r.status stay untouched.
    request.event_type = win::end_system_change;
    request.restore_point_type = cancelled_operation;
    request.sequence_number = status.sequence_number;
    if (!set_restore_point(request, status)) return false;
    r.available = true;
    return true;
}

void restore_point_begin(restore_point& r, std::string_view name, cl::tracer* trace, uint32_t type)
{
    // Only success is remembered; after a failed preparation the next begin tries again.
    if (!r.prepared) {
        r.prepared = restore_point_prepare(trace);
        if (!r.prepared) return;
    }
    r.name.assign(name);
    r.trace = trace;
    const char* word = nullptr;
    // Other types return here without a system call, leaving started as it was.
    switch (type) {
    case application_install:
    case device_driver_install: word = "Installed"; break;
    case application_uninstall: word = "Removed"; break;
    case modify_settings: word = "Configured"; break;
    default: return;
    }
    r.request.event_type = win::begin_system_change;
    r.request.restore_point_type = type;
    // The name is in the ANSI code page.
    set_description(r.request, cl::to_wide(cl::format("%? %?", word, r.name)), 64);
    if (!set_restore_point(r.request, r.status)) return;
    r.started = true;
    // End and cancel reuse this request, and the sequence number ties them to the point begun
    // here.
    r.request.sequence_number = r.status.sequence_number;
    write(r.trace, cl::format("Restore point '%?' started\n", description_of(r)));
}

// Type, description and sequence number remain from the begin; only the event changes. started is
// cleared whatever the call returns, so a later cancel makes no second system call.
void restore_point_end(restore_point& r)
{
    if (!r.started) return;
    r.request.event_type = win::end_system_change;
    set_restore_point(r.request, r.status);
    r.started = false;
    write(r.trace, cl::format("Restore point '%?' ended\n", description_of(r)));
}

// Differs from restore_point_end in the type, which tells System Restore to drop the point.
// Without a started point only the name is released.
void restore_point_cancel(restore_point& r)
{
    if (r.started) {
        r.request.event_type = win::end_system_change;
        r.request.restore_point_type = cancelled_operation;
        set_restore_point(r.request, r.status);
        r.started = false;
        write(r.trace, cl::format("Restore point '%?' cancelled\n", description_of(r)));
    }
    // Swapping with a temporary gives up the string's storage, which clear() may keep.
    std::string().swap(r.name);
}

bool restore_point_prepare(cl::tracer* trace)
{
    // Relies on system_dir ending in a backslash. The helper is looked for first, so PATH stays
    // unchanged when it is missing.
    const std::u16string directory = cl::system_dir() + u"Wbem";
    const std::u16string helper = directory + u"\\framedyn.dll";
    if (!cl::file_exists(helper)) {
        write(trace, cl::format("Cannot start restore point: file %? not found.\n", helper));
        return false;
    }
    if (!add_dir_to_path(directory, true)) {
        write(trace, cl::format("Cannot start restore point: adding %? to path failed.\n", directory));
        return false;
    }
    return true;
}

// Changes PATH for this process and the children that inherit it. Appending skips a directory
// already listed; prepending adds it regardless, so that it comes first even if it also stands
// further back.
bool add_dir_to_path(std::u16string_view directory, bool append)
{
    if (append && path_has_dir(directory)) return true;
    const std::u16string path = get_env_var(u"PATH");
    std::u16string value;
    if (append) {
        value = path;
        // Appending C:\X to "A;B" or to "A;B;" gives "A;B;C:\X" in both cases.
        if (!value.empty() && value.back() != u';') value += u';';
        value += cl::without_backslash(directory);
    } else {
        value = cl::without_backslash(directory);
        if (!path.empty()) value += u';';
        value += path;
    }
    return win::set_environment_variable_w(u"PATH", value.c_str());
}

// Compares without regard to ASCII case and treats "C:\X", "C:\X\" and "C:\X\." as the same
// directory, both in the argument and in PATH.
bool path_has_dir(std::u16string_view directory)
{
    std::u16string dir = cl::to_upper_ascii_w(std::u16string(directory));
    const size_t n = dir.size();
    if (n >= 2 && dir[n - 2] == u'\\' && dir[n - 1] == u'.') {
        // A drive root keeps its backslash: "C:\." becomes "C:\".
        dir.resize(n == 4 && dir[1] == u':' ? n - 1 : n - 2);
    } else if (n >= 1 && dir[n - 1] == u'\\' && !(n == 3 && dir[1] == u':')) {
        dir.resize(n - 1);
    }
    const std::u16string path = cl::to_upper_ascii_w(get_env_var(u"PATH"));
    // An empty dir would match everywhere without advancing the search; a lone backslash becomes
    // empty above and ends here.
    if (path.empty() || dir.empty()) return false;
    size_t from = 0;
    while (from < path.size()) {
        const size_t at = path.find(dir, from);
        if (at == std::u16string::npos) return false;
        const size_t end = at + dir.size();
        const bool starts = at == 0 || path[at - 1] == u';';
        // A hit must fill a whole entry: C:\WIN inside C:\WINDOWS fails here and the search goes
        // on behind it. The length test keeps a bare "C:" from matching the root "C:\". Reading
        // path[end] at the very end is defined and yields zero.
        const bool ends = followed_by_end_or_separator(path, end) ||
                          (dir.size() > 2 && path[end] == u'\\' && followed_by_end_or_separator(path, end + 1)) ||
                          (end + 1 < path.size() && path[end] == u'\\' && path[end + 1] == u'.' &&
                           followed_by_end_or_separator(path, end + 2));
        if (starts && ends) return true;
        from = end;
    }
    return false;
}

std::u16string get_env_var(const char16_t* name)
{
    std::vector<char16_t> buffer(1024);
    uint32_t n = win::get_environment_variable_w(name, buffer.data(), uint32_t(buffer.size()));
    // Zero comes back for a missing variable and for an empty one; both give empty text.
    if (n == 0) return {};
    // A result above the buffer size is the size needed with the terminating zero, while on
    // success the zero is not counted: 1500 characters first return 1501. The variable may grow
    // between the calls, hence the second check.
    if (n > buffer.size()) {
        buffer.assign(n, u'\0');
        n = win::get_environment_variable_w(name, buffer.data(), uint32_t(buffer.size()));
        if (n == 0 || n >= buffer.size()) return {};
    }
    return std::u16string(buffer.data());
}

}  // namespace setup
