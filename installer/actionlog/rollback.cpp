// rollback.cpp: the undo of an action log, files in use renamed, and the
// remote-delete copy of setup.
#include "installer/actionlog/rollback.h"

#include <cstring>

#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/compare.h"
#include "common/strutil/path.h"
#include "common/system/system_helpers.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/time/packed_time.h"
#include "installer/actionlog/program_group.h"
#include "installer/actionlog/recorded_ops.h"
#include "installer/tasks/setup_registry.h"
#include "platform/com/com.h"
#include "platform/shell/shell_notify.h"
#include "platform/win32/crash/minidump.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"
#include "platform/win32/sysinfo/system_sources.h"

namespace setup {
namespace {

// Joins two processes: hand_over_own_file creates the event under this name and
// remote_self_delete, running in the temporary copy, opens it. Both must use the same name.
constexpr char16_t self_delete_event[] = u"TUMO_SELF_DELETE_EVENT";
// Eight bytes, written as sixteen hex digits in the third argument of a kind 13 record.
constexpr uint32_t kind_13_time_bytes = 8;

void trace_code(const char* text, uint32_t code, const std::u16string& path)
{
    // The text needs three placeholders in this order: code, path, system text.
    cl::trace_format(&cl::msg_tracer, text, code, path, cl::system_error_text(code));
}

bool same_path(std::u16string_view a, std::u16string_view b)
{
    // Compares the spelling without regard to case. Two different ways of writing the same file,
    // such as a short and a long name, do not match.
    return cl::wcsnicmp_len(a.data(), a.size(), b.data(), b.size()) == 0;
}

// Deletes the file (see delete_file_force: a path that is gone, or that is a
// folder, counts as deleted); 0 or the error.
uint32_t delete_file(const std::u16string& path)
{
    if (cl::delete_file_force(path)) return 0;
    const uint32_t e = win::get_last_error();
    // A failure that left no error code is given access denied, because 0 would tell the callers
    // that the file was deleted.
    return e ? e : win::error_access_denied;
}

bool last_write_time(const std::u16string& path, uint64_t& out)
{
    // Reads the time in the same way as the function that recorded it, so an untouched file gives
    // the same number. Sharing everything lets files in use be read too.
    win::handle h = win::create_file_w(path.c_str(), win::file_read_attributes,
                                       win::file_share_read | win::file_share_write | win::file_share_delete, nullptr,
                                       win::open_existing, win::file_flag_backup_semantics, nullptr);
    if (h == win::invalid_handle_value) return false;
    win::filetime t;
    const bool ok = win::get_file_time(h, nullptr, nullptr, &t);
    win::close_handle(h);
    if (ok) out = uint64_t(t.high_date_time) << 32 | t.low_date_time;
    return ok;
}

// The state of one run through the log. Each record is undone by itself, and a failure is noted in
// the log without stopping the rest. action_log_rollback fills the first four fields by position,
// so their order must stay in step with it.
struct undo_pass {
    action_log& log;
    bool self_delete_allowed;
    bool confirm_user_files;
    std::u16string own_path;
    // Set when setup's own file turns out to be undeletable; acted on only after all records have
    // been undone.
    bool self_delete = false;

    // A file of kinds 2, 4, 9 and 10 that could not be deleted.
    void file_left(const std::u16string& path)
    {
        // A running program cannot delete its own file. If the caller allows it, that file is left
        // for the temporary copy and not listed as unremoved; otherwise it is listed like any
        // other.
        if (self_delete_allowed && same_path(path, own_path)) self_delete = true;
        else log.unremoved_files.push_back(path);
    }
    void delete_installed(const std::u16string& path)
    {
        const uint32_t e = delete_file(path);
        if (!e) return;
        // Each failure overwrites the one before, so after the run last_error holds the latest
        // one. The lists tell which files were concerned.
        log.last_error = e;
        trace_code("Error %? deleting file %?: %?\n", e, path);
        if (e != win::error_file_not_found) file_left(path);
    }
    // As delete_installed, but without the test for setup's own file: it serves links and files of
    // kind 13, with a trace text for each.
    void delete_listed(const std::u16string& path, const char* text)
    {
        const uint32_t e = delete_file(path);
        if (!e) return;
        log.last_error = e;
        trace_code(text, e, path);
        if (e != win::error_file_not_found) log.unremoved_files.push_back(path);
    }
    void confirm_or_delete(const std::u16string& path)
    {
        // A file that has already gone needs neither a question nor a deletion.
        if (!cl::file_exists(path)) return;
        if (confirm_user_files) {
            // The file stays on disk for now. Listing it leaves the deletion to the caller once
            // the user has answered.
            log.confirm_files.push_back(path);
            cl::trace_format(&cl::msg_tracer, "Deletion of file %? must be confirmed by the user.\n", path);
        } else {
            delete_installed(path);
        }
    }
    // Takes back a kind 11 record, whose arguments are key, value name, type as a number and data
    // as text.
    void restore_value(const std::deque<std::u16string>& a)
    {
        cl::winreg_key key;
        // Creates instead of opening, since the key itself may have been removed after the value
        // was saved.
        if (!cl::winreg_create(key, a[0].c_str(), win::hkey_local_machine, win::reg_option_non_volatile,
                               win::key_write)) {
            const uint32_t e = uint32_t(key.status);
            log.last_error = e;
            trace_code("Error %? creating registry entry %?: %?\n", e, a[0]);
            return;
        }
        const uint32_t type = cl::str_to_uint(a[2], false);
        bool ok;
        std::u16string written;
        // 4 and 1 are the two types that action_log_set_reg_value records. The text in written
        // serves only the trace line of a failure.
        if (type == 4) {
            const uint32_t value = cl::str_to_uint(a[3], false);
            written = cl::format(u"%u", value);
            ok = reg_key_set_dword(key, a[1].c_str(), value);
        } else if (type == 1) {
            written = a[3];
            ok = reg_key_set_string(key, a[1].c_str(), a[3]);
        } else {
            cl::trace_format(&cl::msg_tracer, "Type %? not supported restoring registry entry %? in key %?.\n", type,
                             a[1], a[0]);
            return;
        }
        if (ok) return;
        const uint32_t e = uint32_t(key.status);
        log.last_error = e;
        cl::trace_format(&cl::msg_tracer, "Error %? setting registry entry %? in key HKLM\\%? to %?: %?\n", e, a[1],
                         a[0], written, cl::system_error_text(e));
    }
    void delete_value(const std::deque<std::u16string>& a)
    {
        cl::winreg_key key;
        if (!reg_key_open_w(key, a[0], win::hkey_local_machine, win::key_all_access)) {
            const uint32_t e = uint32_t(key.status);
            log.last_error = e;
            trace_code("Error %? opening registry entry %?: %?\n", e, a[0]);
            return;
        }
        // Only the value goes; the key stays, even if it is left empty.
        if (cl::winreg_delete_value(key, a[1].c_str())) return;
        const uint32_t e = uint32_t(key.status);
        log.last_error = e;
        cl::trace_format(&cl::msg_tracer, "Error %? deleting registry entry %? in key %?: %?\n", e, a[1], a[0],
                         cl::system_error_text(e));
    }
    void timed_file(const std::deque<std::u16string>& a)
    {
        uint8_t bytes[kind_13_time_bytes];
        uint64_t recorded = 0, now = 0;
        // Without a readable record or a readable time there is nothing to compare, so the file is
        // left alone and not listed.
        if (!hex_to_bytes(a[2], kind_13_time_bytes, bytes) || !last_write_time(a[1], now)) return;
        // The lowest byte was written first, so the number is built from the last byte down:
        // "020000000000da01" gives 0x01DA000000000002 again.
        for (int i = kind_13_time_bytes - 1; i >= 0; --i) recorded = recorded << 8 | bytes[i];
        // Another time means that the file was altered after the installation. It is kept and
        // listed in changed_files, apart from the files that failed to delete.
        if (now != recorded) {
            cl::trace_format(&cl::msg_tracer, "The write time of the file %? has changed, so it won't be deleted.\n",
                             a[1]);
            log.changed_files.push_back(a[1]);
            return;
        }
        delete_listed(a[1], "Error %? deleting file %?: %?\n");
    }

    // Uses the arguments without checking how many there are; action_log_rollback has compared
    // their number with the kind before calling.
    void undo(const action_record& r)
    {
        const auto& a = r.args;
        switch (r.kind) {
        case 1:
            // The system removes only empty directories, so one that still holds foreign files
            // survives and is listed. The same directory can be recorded more than once; if it is
            // already gone, file_not_found keeps it off the list.
            if (!win::remove_directory_w(a[0].c_str())) {
                const uint32_t e = win::get_last_error();
                log.last_error = e;
                if (e != win::error_file_not_found) log.unremoved_dirs.push_back(a[0]);
                trace_code("Error %? removing directory %?: %?\n", e, a[0]);
            }
            break;
        // Copies have the source first, so the file to delete is the second argument. The same
        // holds for kinds 9 and 13.
        case 2: delete_installed(a[1]); break;
        case 3: delete_listed(a[0], "Error %? deleting desktop link %?: %?\n"); break;
        case 4: delete_installed(a[0]); break;
        case 5:
            if (!cl::winreg_delete_key(a[0].c_str(), win::hkey_local_machine))
                cl::trace_format(&cl::msg_tracer, "Deleting registry key HKLM\\%? failed.\n", a[0]);
            break;
        case 6: {
            // Must come before the maker, whose destruction gives this initialisation back. The
            // braces of the case end the maker's life here.
            com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
            demon::shell_link_maker maker;   // uninitialises COM as it goes
            delete_program_group(maker, a[0]);
            break;
        }
        case 7: delete_listed(a[0], "Error %? deleting file link %?: %?\n"); break;
        case 8: delete_value(a); break;
        case 9: confirm_or_delete(a[1]); break;
        case 10: confirm_or_delete(a[0]); break;
        case 11: restore_value(a); break;
        case 12:
            if (!cl::winreg_delete_key(a[0].c_str(), win::hkey_current_user))
                cl::trace_format(&cl::msg_tracer, "Deleting registry key HKCU\\%? failed.\n", a[0]);
            break;
        case 13: timed_file(a); break;
        default: break;
        }
    }

    // Hands setup's own file to a temporary copy of setup, started with
    // "-delete", which removes it once this process has ended.
    void hand_over_own_file()
    {
        cl::trace_format(&cl::msg_tracer, "Self-deleting file %s.\n", own_path);
        char16_t temp[win::max_path] = {};
        const uint32_t n = win::get_temp_path_w(win::max_path, temp);
        // 0 is a failure, and a length of max_path or more means that the path did not fit into
        // the buffer.
        if (n == 0 || n >= win::max_path) {
            cl::trace_format(&cl::msg_tracer, "Error getting temp path.\n");
            return;
        }
        char16_t name[win::max_path] = {};
        if (!win::get_temp_file_name_w(temp, u"DEL", 0, name)) {
            cl::trace_format(&cl::msg_tracer, "Error getting temp file name in %?.\n", std::u16string(temp));
            return;
        }
        // Asking for a unique name also creates an empty file under it. Only the name is wanted,
        // so that file is removed again.
        win::delete_file_w(name);
        std::u16string copy(name);
        // The system's temporary names end in a three-letter extension, so "DEL1.tmp" becomes
        // "DEL1.EXE".
        copy.replace(copy.size() - 3, 3, u"EXE");
        // A read-only file could not be deleted later, and the copy would take the attribute over.
        // That is why this comes before copying; a failure is traced and the copy still tried.
        if (!win::set_file_attributes_w(own_path.c_str(), win::file_attribute_normal))
            cl::trace_format(&cl::msg_tracer, "Error setting file attributes of \"%?\" to normal.\n", own_path);
        if (!win::copy_file_w(own_path.c_str(), copy.c_str(), false)) {
            cl::trace_format(&cl::msg_tracer, "Error copying \"%?\" to \"%?\": %?\n", own_path, copy,
                             cl::system_error_text(win::get_last_error()));
            return;
        }
        // The copy goes when its last handle closes, this one, at the end.
        win::handle file = win::create_file_w(copy.c_str(), win::generic_execute,
                                              win::file_share_read | win::file_share_delete, nullptr,
                                              win::open_existing, win::file_flag_delete_on_close, nullptr);
        if (file == win::invalid_handle_value) {
            cl::trace_format(&cl::msg_tracer, "Error creating executable file \"%?\".\n", copy);
            win::delete_file_w(copy.c_str());
            return;
        }
        // Gives for example "C:\Temp\DEL1.EXE" -delete 1234 "C:\App\setup.exe", with both paths in
        // quotes. remote_self_delete takes this text apart, so the order of process id and path
        // must match there.
        const std::u16string command =
            cl::format(u"\"%s\" -delete %u \"%s\"", copy, win::get_current_process_id(), own_path);
        // Has to exist before the copy starts, because the copy only opens it and does not create
        // it. It begins unsignalled.
        win::handle event = win::create_event(nullptr, false, false, self_delete_event);
        cl::trace_format(&cl::msg_tracer, "Calling %s\n", command);
        cl::trace_error_flush();
        win::process_information info;
        if (win::create_process_w(nullptr, command.c_str(), nullptr, nullptr, false, win::create_no_window, nullptr,
                                  temp, nullptr, &info)) {
            if (event) {
                cl::trace_format(&cl::msg_tracer, "Waiting for signal from remote delete program.\n");
                // The copy signals once it has tried to open this process. Going on earlier could
                // let this process end, and its id become free for another one, before the copy
                // holds a handle. After 10 s it goes on without the signal.
                const bool signalled = win::wait_for_single_object(event, 10000) == win::wait_object_0;
                cl::trace_format(&cl::msg_tracer, signalled ? "Signal received.\n" : "Signal not received.\n");
            } else {
                // Without an event there is nothing to wait on, so a fixed pause gives the copy
                // time to start.
                win::sleep(2000);
            }
            win::close_handle(info.process);
            win::close_handle(info.thread);
        } else {
            cl::trace_format(&cl::msg_tracer, "Error creating process \"%?\": %?.\n", command,
                             cl::system_error_text(win::get_last_error()));
        }
        if (event) win::close_handle(event);
        win::close_handle(file);
    }
};

bool hex_digit(char16_t c, uint8_t& v)
{
    // A character that is no hex digit returns false and leaves v as it was; both cases of letters
    // are taken.
    if (c >= u'0' && c <= u'9') v = uint8_t(c - u'0');
    else if (c >= u'a' && c <= u'f') v = uint8_t(c - u'a' + 10);
    else if (c >= u'A' && c <= u'F') v = uint8_t(c - u'A' + 10);
    else return false;
    return true;
}

}  // namespace

bool hex_to_bytes(std::u16string_view text, size_t n, uint8_t* out)
{
    // The length must fit exactly: eight bytes need sixteen digits, neither more nor fewer.
    if (text.size() != 2 * n || !out) return false;
    for (size_t i = 0; i < n; ++i) {
        uint8_t high, low;
        if (!hex_digit(text[2 * i], high) || !hex_digit(text[2 * i + 1], low)) return false;
        // The first digit is the upper half: "1f" gives 1 * 16 + 15 = 31. When a later pair is
        // bad, the bytes before it have already been written, so out counts only if the result is
        // true.
        out[i] = uint8_t(high << 4 | low);
    }
    return true;
}

// Windows allows a loaded program file to be renamed where it refuses to delete it, so this frees
// the name for a new file. The log is not used: the rename gets no record and is not undone.
bool rename_locked_file(action_log&, std::u16string_view path)
{
    std::u16string folder, name, base, ext;
    cl::split_path(path, folder, name);
    cl::split_path_ext(name, base, ext);
    cl::packed_time now;
    cl::system_time_packed(now, false);
    // Date and time to the second, in characters a file name may hold.
    const std::u16string stamp = cl::format(u"%04u-%02u-%02u_%02u.%02u.%02u", now.year(), now.month(), now.day(),
                                            now.hour(), now.minute(), now.second());
    // The file stays in its folder and keeps its extension. A second rename of the same path
    // within one second would get the same target, and the move then fails because that name is
    // taken.
    const std::u16string target = folder + base + u"_CAN_BE_DELETED_" + stamp + ext;
    const std::u16string source(path);
    if (!win::move_file_w(source.c_str(), target.c_str())) return false;
    cl::trace_format(&cl::msg_tracer, "Renamed file %? to %?.\n", source, target);
    return true;
}

// The result is true even when single records could not be undone. Callers learn about those from
// last_error and from the lists of unremoved, changed and unconfirmed files in the log.
bool action_log_rollback(action_log& log, bool self_delete_allowed, bool confirm_user_files)
{
    cl::trace_format(&cl::msg_tracer, "Rolling back installation.\n");
    undo_pass pass{log, self_delete_allowed, confirm_user_files, cl::own_module_path()};
    log.unremoved_dirs.clear();
    log.unremoved_files.clear();
    log.last_error = 0;
    log.last_error_message.clear();
    // Newest record first: files were recorded after the directory they lie in, so they are gone
    // by the time the directory is to be removed.
    for (auto it = log.records.rbegin(); it != log.records.rend(); ++it) {
        // Passes over records of an unknown kind or with the wrong number of arguments, since undo
        // would otherwise read past the end of them.
        if (it->kind < 1 || it->kind > 13 || it->args.size() != demon::action_kind_arguments(it->kind)) continue;
        pass.undo(*it);
    }
    // The log may have held the ".tuhta" type or other associations.
    shell::sh_change_notify(shell::shcne_assocchanged, shell::shcnf_idlist, nullptr, nullptr);
    // Comes after the last record, because the copy waits for this process to end before it
    // deletes the file.
    if (self_delete_allowed && pass.self_delete) pass.hand_over_own_file();
    cl::trace_format(&cl::msg_tracer, "Rollback complete.\n");
    return true;
}

bool action_log_load_and_rollback(action_log& log, std::u16string_view key_path, bool self_delete_allowed,
                                  bool confirm_user_files)
{
    // If the log cannot be loaded, nothing is undone and the result is false.
    return action_log_load(log, key_path) && action_log_rollback(log, self_delete_allowed, confirm_user_files);
}

// Runs in the temporary copy: reads process id and path from the command line, waits for the
// caller to end, then deletes the file and its folder. The result tells whether the folder was
// removed, not the file.
bool remote_self_delete(std::u16string_view command_text)
{
    const std::u16string text(command_text);
    const char16_t* at = cl::wcsistr(text.c_str(), u"-delete ");
    if (!at) return false;
    // Eight characters for "-delete " put pos on the process id. In -delete 1234
    // "C:\App\setup.exe" the id is 1234, and the loops below carry pos over the digits and blanks
    // to the opening quote.
    size_t pos = size_t(at - text.c_str()) + 8;
    const uint32_t pid = uint32_t(cl::str_to_int(text.substr(pos), false));
    while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) ++pos;
    if (pos < text.size() && (text[pos] == u'-' || text[pos] == u'+')) ++pos;
    while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') ++pos;
    while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) ++pos;
    std::u16string path = text.substr(pos);
    // Each quote is removed only if it is there, so a path without quotes works too.
    if (!path.empty() && path.front() == u'"') path.erase(0, 1);
    if (!path.empty() && path.back() == u'"') path.pop_back();

    // Opened before the event is set: the caller may end as soon as it is signalled, and the
    // handle must be held by then. A null handle, for instance because the caller has already
    // ended, skips the wait.
    win::handle process = win::open_process(win::synchronize, false, pid);
    if (win::handle event = win::open_event(win::event_modify_state, false, self_delete_event)) {
        win::set_event(event);
        win::close_handle(event);
    }
    if (process) {
        cl::trace_format(&cl::msg_tracer, "Remote Delete: waiting for calling process to terminate.\n");
        // Waits at most ten minutes. If the caller is still running then, or the wait fails, this
        // is traced and the deletion is tried all the same.
        const uint32_t r = win::wait_for_single_object(process, 600000);
        if (r == win::wait_object_0) {
            cl::trace_format(&cl::msg_tracer, "Remote Delete: calling process terminated.\n");
        } else {
            cl::trace_format(&cl::msg_tracer, "Remote Delete: calling process did not terminate (ret = %u)\n", r);
            if (r == win::wait_failed)
                cl::trace_format(&cl::msg_tracer, "Remote Delete: Wait failed. %?.\n",
                                 cl::system_error_text(win::get_last_error()));
        }
        win::close_handle(process);
    }
    bool deleted = false;
    // Up to 60 attempts with a second after each failure, about a minute, as the file can stay
    // locked for a moment after its process has ended.
    for (int attempt = 0; attempt < 60 && !(deleted = cl::delete_file_force(path)); ++attempt) win::sleep(1000);
    if (!deleted)
        cl::trace_format(&cl::msg_tracer, "Remote Delete: deleting file %? failed. %s\n", path,
                         cl::system_error_text(win::get_last_error()));
    // Everything before the last backslash: "C:\App\setup.exe" gives "C:\App". A path without a
    // backslash gives an empty folder.
    const std::u16string folder = path.substr(0, path.find_last_of(u'\\') == std::u16string::npos
                                                     ? 0
                                                     : path.find_last_of(u'\\'));
    bool removed = false;
    // Works only once the folder is empty. If other files remain in it, the attempts run out after
    // about a minute and the folder stays.
    for (int attempt = 0; attempt < 60 && !(removed = win::remove_directory_w(folder.c_str())); ++attempt)
        win::sleep(1000);
    if (!removed)
        cl::trace_format(&cl::msg_tracer, "Remote Delete: removing directory %? failed. %s\n", folder,
                         cl::system_error_text(win::get_last_error()));
    const std::u16string own = cl::own_module_path();
    // A move without a destination, put off until the restart, means deletion. It removes this
    // copy at the next start of Windows if it is still there.
    if (!own.empty()) win::move_file_ex_w(own.c_str(), nullptr, win::movefile_delay_until_reboot);
    return removed;
}

}  // namespace setup
