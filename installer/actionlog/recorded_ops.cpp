// recorded_ops.cpp: file and registry changes that record themselves in the
// action log.
#include "installer/actionlog/recorded_ops.h"

#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/strutil/compare.h"
#include "common/text/convert.h"
#include "common/time/tick.h"
#include "installer/actionlog/program_group.h"
#include "installer/tasks/file_utils.h"
#include "installer/tasks/setup_registry.h"
#include "installer/tasks/system_texts.h"
#include "platform/com/com.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/win_error.h"

namespace setup {
namespace {

// Limit for the whole series of copy attempts, not for a single one; the pause below lies between
// two attempts.
constexpr uint32_t copy_retry_ms = 10000;
constexpr uint32_t copy_retry_pause_ms = 10;
// The registry's type number for a 32-bit value. It is also written as text into kind 11 records,
// where the undo compares it with 4.
constexpr uint32_t reg_dword = 4;

// The two forms of a failure: the message ending in "." with the error's
// text, kept in the log, and the trace line with the system's text.
template <typename... A>
bool report(action_log& log, uint32_t code, const char* text, const A&... args)
{
    // The code fills the first placeholder, the arguments the next ones and the error text the
    // last, so a text needs two placeholders more than it has arguments. The code comes in by
    // value, which keeps it from being changed by calls made while formatting. The result is false
    // so that callers can fail with a single return.
    log.last_error = code;
    log.last_error_message = cl::format((cl::to_wide(text) + u".").c_str(), code, args..., last_error_text(code));
    cl::trace_format(&cl::msg_tracer, (std::string(text) + "\n").c_str(), code, args..., cl::system_error_text(code));
    return false;
}

void reset_error(action_log& log)
{
    // File copies and directory creation begin with this, so that after a success no earlier
    // failure is still to be read in the log.
    log.last_error = 0;
    log.last_error_message.clear();
}

bool is_directory(const std::u16string& path)
{
    const uint32_t a = win::get_file_attributes_w(path.c_str());
    // The first test is needed because the invalid value has all bits set, the directory bit among
    // them; without it a missing path would pass for a directory.
    return a != win::invalid_file_attributes && (a & win::file_attribute_directory);
}

// The last-write time as the FILETIME's eight bytes in memory order.
std::u16string write_time_text(uint64_t time)
{
    std::u16string out;
    // Lowest byte first, two digits each, sixteen in all: 0x01DA000000000002 becomes
    // "020000000000da01". The undo of kind 13 reads the digits back in this order, so both sides
    // must change together.
    for (int i = 0; i < 8; ++i) out += cl::format(u"%02x", uint32_t((time >> (8 * i)) & 0xFF));
    return out;
}

bool last_write_time(const std::u16string& path, uint64_t& out)
{
    // Asking for attributes only and sharing everything lets the time be read while others have
    // the file open. The backup flag is what allows a directory to be opened as well.
    win::handle h = win::create_file_w(path.c_str(), win::file_read_attributes,
                                       win::file_share_read | win::file_share_write | win::file_share_delete, nullptr,
                                       win::open_existing, win::file_flag_backup_semantics, nullptr);
    if (h == win::invalid_handle_value) return false;
    win::filetime written;
    const bool ok = win::get_file_time(h, nullptr, nullptr, &written);
    win::close_handle(h);
    // The two halves are joined into one number, high part on top: high 1 and low 2 give
    // 0x0000000100000002. On failure out keeps its old value.
    if (ok) out = uint64_t(written.high_date_time) << 32 | written.low_date_time;
    return ok;
}

bool in_keep_time_dirs(const action_log& log, std::u16string_view source)
{
    // A plain prefix comparison of the texts; the file system is not asked, so source and entry
    // must be spelt in the same form.
    for (const std::u16string& dir : log.keep_time_dirs)
        if (cl::starts_with_w(source, dir)) return true;
    return false;
}

void record_file(action_log& log, std::u16string_view path)
{
    // The undo deletes a file of kind 4 outright, while one of kind 10 can first be put to the
    // user.
    log.add(action_log_needs_confirm(log, path) ? 10 : 4, path);
}

// COM for the thread while a maker lives; the maker's destruction gives the
// initialisation back.
struct shell_session {
    shell_session() { com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded); }
    demon::shell_link_maker maker;
};

}  // namespace

bool action_log_copy_file(action_log& log, std::u16string_view source, std::u16string_view destination,
                          bool overwrite)
{
    reset_error(log);
    const std::u16string src(source), dst(destination);
    // Must come before the copy, because a read-only destination cannot be overwritten.
    make_file_writable(dst);
    const bool keep_time = in_keep_time_dirs(log, src);
    // Has to run before the copy, which would otherwise overwrite changes made to the file since
    // the last installation. After a rename the copy simply creates the destination anew.
    if (keep_time) action_log_backup_changed_file(log, dst);
    const uint32_t start = cl::tick_count();
    bool copied;
    for (;;) {
        // The last argument asks to fail when the destination exists, hence the negation.
        copied = win::copy_file_w(src.c_str(), dst.c_str(), !overwrite);
        if (copied) break;
        const uint32_t error = win::get_last_error();
        // A missing file or path will not appear by waiting, so these two end the loop at once.
        // Other errors, such as a file in use, are tried again every 10 ms until 10 s have passed
        // since the start.
        if (error == win::error_file_not_found || error == win::error_path_not_found ||
            cl::tick_count() - start >= copy_retry_ms)
            break;
        cl::sleep_ms(copy_retry_pause_ms);
    }
    if (!copied)
        return report(log, win::get_last_error(), "Error %? copying file from %? to %?: %?", src, dst);
    if (!keep_time) {
        // Both paths are recorded, but the undo works on the second, the destination.
        log.add(action_log_needs_confirm(log, dst) ? 9 : 2, src, dst);
        return true;
    }
    uint64_t time = 0;
    // The time is kept twice: in write_times for the next copy's check for changes, and as text in
    // the record for the undo. If it cannot be read, the record holds zeros, which will not match
    // the file's real time, so the undo leaves the file in place.
    if (last_write_time(dst, time)) log.write_times[dst] = time;
    log.add(13, src, dst, write_time_text(time));
    return true;
}

bool action_log_backup_changed_file(action_log& log, std::u16string_view destination)
{
    const std::u16string path(destination);
    const auto stored = log.write_times.find(path);
    uint64_t now = 0;
    // Three cases need no backup: no time was stored for this path, the time cannot be read now
    // (the file may be gone), or the file is unchanged.
    if (stored == log.write_times.end() || !last_write_time(path, now) || now == stored->second) return true;
    std::u16string backup = path + u".bak";
    // With "a.ini.bak" and "a.ini.bak.01" taken, the loop stops at "a.ini.bak.02".
    for (uint32_t n = 1; cl::file_exists(backup); ++n) backup = path + u".bak" + cl::format(u".%02u", n);
    if (!win::move_file_w(path.c_str(), backup.c_str())) return false;
    // The entry is the original path, not the name of the backup.
    log.backup_files.push_back(path);
    return true;
}

// Copies the matching entries and stops at the first failure; what was copied until then stays
// recorded for the undo. The destination itself must exist already, as only directories below it
// are created here. It is given without a closing backslash, because one is put in before each
// name.
bool action_log_copy_dir(action_log& log, std::u16string_view source, std::u16string_view destination,
                         std::u16string_view pattern, bool recurse, bool trace_each)
{
    std::u16string src(source);
    if (src.empty() || src.back() != u'\\') src += u'\\';
    const std::u16string dst(destination);
    win::win32_find_data entry;
    win::handle find = win::find_first_file_w((src + std::u16string(pattern)).c_str(), &entry);
    // No match is a success with nothing to do.
    if (find == win::invalid_find_handle) return true;
    bool ok = true;
    do {
        const std::u16string name(entry.file_name);
        const std::u16string from = src + name, to = dst + u"\\" + name;
        if (entry.file_attributes & win::file_attribute_directory) {
            // The pattern selects directories too: with "*.dll" a folder named "x64" is not
            // entered. Leaving out "." and ".." keeps the recursion from running in circles. The
            // continue goes to the loop's condition, so the search still moves on.
            if (!recurse || name == u"." || name == u"..") continue;
            // The directory is recorded before its files, so the undo, which runs backwards, finds
            // it emptied first. Files in subdirectories are copied without a trace line each.
            ok = action_log_create_directory(log, to) && action_log_copy_dir(log, from, to, pattern, true, false);
        } else {
            ok = action_log_copy_file(log, from, to, true);
            if (ok && trace_each) cl::trace_format(&cl::msg_tracer, "Copied %? to %?\n", from, to);
        }
    } while (ok && win::find_next_file_w(find, &entry));
    // Failures leave the loop through ok rather than by a return, so that the search handle is
    // closed on this path as well.
    win::find_close(find);
    return ok;
}

// An existing directory gets one record for itself; for a missing one create_directory_tree
// records just those levels that it makes, not the parents that were there.
bool action_log_create_directory(action_log& log, std::u16string_view path)
{
    reset_error(log);
    const std::u16string p(path);
    if (is_directory(p)) {
        log.add(1, p);
        return true;
    }
    if (create_directory_tree(log, p)) return true;
    cl::trace_format(&cl::msg_tracer, "Error %? creating directory %?: %?\n", log.last_error, p,
                     cl::system_error_text(log.last_error));
    return false;
}

// For "C:\a\b\c" with "C:\a" present, done moves from 2 to 3 past the root and to 5 past "C:\a".
// The second loop then creates and records "C:\a\b" and "C:\a\b\c". A closing backslash adds no
// empty last level, since done has reached the size by then.
bool create_directory_tree(action_log& log, std::u16string_view path)
{
    // The root: "\\" or "X:", with the backslash after it.
    size_t done = 0;
    if (path.starts_with(u"\\\\") || (path.size() >= 2 && path[1] == u':')) done = 2;
    if (done && done < path.size() - 1 && path[done] == u'\\') ++done;
    // Past the directories that exist.
    while (done < path.size()) {
        size_t end = path.find(u'\\', done);
        if (end == std::u16string_view::npos) end = path.size();
        if (!is_directory(std::u16string(path.substr(0, end)))) break;
        done = end + 1;
    }
    while (done < path.size()) {
        size_t end = path.find(u'\\', done);
        if (end == std::u16string_view::npos) end = path.size();
        const std::u16string dir(path.substr(0, end));
        // On a failure the levels already made stay on disk, but they have their records, so the
        // undo can remove them.
        if (!win::create_directory_w(dir.c_str(), nullptr))
            return report(log, win::get_last_error(), "Error %? creating directory %?: %?", dir);
        log.add(1, dir);
        done = end + 1;
    }
    return true;
}

bool action_log_create_file(action_log& log, std::u16string_view path, bool record_only)
{
    // For a file that something else creates: only the record is made, and the disk is not
    // touched.
    if (record_only) {
        record_file(log, path);
        return true;
    }
    const std::u16string p(path);
    // create_new fails when the file exists, so a file that was there before is neither emptied
    // nor recorded as setup's own.
    win::handle h = win::create_file_w(p.c_str(), win::generic_read | win::generic_write, 0, nullptr, win::create_new,
                                       win::file_attribute_normal, nullptr);
    if (h == win::invalid_handle_value)
        return report(log, win::get_last_error(), "Error %? creating file %?: %?", p);
    record_file(log, p);
    win::close_handle(h);
    return true;
}

bool action_log_create_file_link(action_log& log, std::u16string_view link, std::u16string_view arguments,
                                 std::u16string_view working_dir, std::u16string_view description,
                                 std::u16string_view target, std::u16string_view icon, int32_t icon_index)
{
    bool ok;
    {
        shell_session session;
        // The maker takes its arguments in another order than this function, and a null icon
        // stands for none given. The inner block ends the session, and with it COM, before the log
        // is written.
        ok = session.maker.create_link(link, description, arguments, target, working_dir,
                                       icon.empty() ? nullptr : &icon, icon_index);
    }
    if (ok) {
        log.add(7, link);
        return true;
    }
    cl::trace_format(&cl::msg_tracer, "Creating file link %? to %? failed.\n", link, target);
    // The maker reports only success or failure, so there is no code to keep. Callers must go by
    // the result and the message, not by last_error.
    log.last_error = 0;
    log.last_error_message = u"File link could not be created.";
    return false;
}

bool action_log_create_program_group(action_log& log, std::u16string_view name, std::u16string* folder)
{
    std::u16string path;
    bool ok;
    {
        shell_session session;
        ok = create_program_group_dir(session.maker, path, name);
    }
    if (ok) {
        // The name is recorded, not the path: the undo asks the shell for the folder again and
        // builds the path from the name.
        log.add(6, name);
        if (folder) *folder = path;
        return true;
    }
    cl::trace_format(&cl::msg_tracer, "Creating program group %? failed.\n", name);
    log.last_error = 0;
    log.last_error_message = u"Program group could not be created.";
    return false;
}

bool action_log_create_reg_value(action_log& log, std::u16string_view key, std::u16string_view name,
                                 std::u16string_view data, bool record_only)
{
    const std::u16string k(key), n(name);
    if (!record_only) {
        cl::winreg_key reg;
        // Creates the key if it is missing, but only the value gets a record, so the undo leaves
        // the key behind. Where the key has to go too, it needs action_log_create_reg_key. The
        // status reported belongs to whichever of the two steps failed.
        if (!cl::winreg_create(reg, k.c_str(), win::hkey_local_machine, win::reg_option_non_volatile,
                               win::key_write) ||
            !reg_key_set_string(reg, n.c_str(), data))
            return report(log, uint32_t(reg.status), "Error %? creating value %? in registry key HKLM\\%?: %?", n, k);
    }
    log.add(8, k, n);
    return true;
}

bool action_log_create_reg_key(action_log& log, std::u16string_view key)
{
    const std::u16string k(key);
    cl::winreg_key reg;
    if (!cl::winreg_create(reg, k.c_str(), win::hkey_local_machine, win::reg_option_non_volatile,
                           win::key_all_access))
        return report(log, uint32_t(reg.status), "Error %? creating registry key HKLM\\%?: %?", k);
    cl::winreg_close(reg);
    // Recorded only once the key is there, so that a failed creation leaves the undo nothing to
    // delete.
    log.add(5, k);
    return true;
}

bool action_log_set_reg_value(action_log& log, std::u16string_view key, std::u16string_view name, bool record_only)
{
    const std::u16string k(key), n(name);
    cl::winreg_key reg;
    // Without the key there is no value to save or remove, so this counts as done.
    if (!cl::winreg_open(reg, k.c_str(), win::hkey_local_machine, win::key_all_access)) return true;
    uint32_t type = 0;
    if (!reg_query_value(reg, n.c_str(), type))
        return report(log, uint32_t(reg.status), "Error %? getting type of value %? in registry key HKLM\\%?: %?", n,
                      k);
    std::u16string data;
    if (type == reg_dword) {
        uint32_t value = 0;
        if (!cl::winreg_query_value(reg, n.c_str(), &value, sizeof value, reg_dword))
            return report(log, uint32_t(reg.status), "Error %? getting data of value %? in registry key HKLM\\%?: %?",
                          n, k);
        // Kept as decimal text, since records hold strings; restore_value turns it back into a
        // number.
        data = cl::format(u"%u", value);
    } else if (type == win::reg_sz) {
        if (!cl::winreg_query_string(reg, n.c_str(), data))
            return report(log, uint32_t(reg.status), "Error %? getting data of value %? in registry key HKLM\\%?: %?",
                          n, k);
    } else {
        // Other types are turned away before anything is deleted, because the undo could not write
        // them back.
        cl::trace_format(&cl::msg_tracer,
                         "Error removing registry entry: type %? of value %? in registry key HKLM\\%? not supported.\n",
                         type, n, k);
        return false;
    }
    // The content was read above, before this deletion. The record follows only when the deletion
    // has worked, so the undo does not restore a value that was not removed.
    if (!record_only && !cl::winreg_delete_value(reg, n.c_str()))
        return report(log, uint32_t(reg.status), "Error %? deleting value %? in registry key HKLM\\%?: %?", n, k);
    log.add(11, k, n, cl::format(u"%u", type), data);
    return true;
}

bool reg_key_set_string(cl::winreg_key& key, const char16_t* name, std::u16string_view text)
{
    // The copy guarantees a terminating null, which a view need not have. The size is in bytes and
    // includes that null: "abc" gives (3 + 1) * 2 = 8.
    const std::u16string value(text);
    return cl::winreg_set_value(key, name, value.c_str(), uint32_t((value.size() + 1) * sizeof(char16_t)),
                                win::reg_sz);
}

bool reg_key_set_dword(cl::winreg_key& key, const char16_t* name, uint32_t value)
{
    return cl::winreg_set_value(key, name, &value, sizeof value, reg_dword);
}

}  // namespace setup
