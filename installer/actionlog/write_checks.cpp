// write_checks.cpp: the write checks before an update and the confirmation
// list at uninstall.
#include "installer/actionlog/write_checks.h"

#include "common/file/files.h"
#include "common/format/tformat.h"
#include "common/strutil/compare.h"
#include "common/system/system_helpers.h"
#include "demon/system/process_helpers.h"
#include "installer/actionlog/rollback.h"
#include "installer/main/breadcrumbs.h"
#include "installer/tasks/file_utils.h"

namespace setup {
namespace {

// Compares the texts without regard to case, so "C:\K\A.txt" and "c:\k\a.TXT" are the same path.
// Nothing is resolved: two different spellings of one file, such as a short name and a long one,
// count as different.
bool same_path(std::u16string_view a, std::u16string_view b)
{
    return cl::wcsnicmp_len(a.data(), a.size(), b.data(), b.size()) == 0;
}

// Keeps the first spelling of a path and the order of arrival. Paths the caller had already put in
// the list count as well.
void add_once(std::deque<std::u16string>& list, const std::u16string& path)
{
    for (const std::u16string& p : list)
        if (same_path(p, path)) return;
    list.push_back(path);
}

// An empty path becomes a single backslash.
std::u16string with_backslash(std::u16string_view path)
{
    std::u16string out(path);
    if (out.empty() || out.back() != u'\\') out += u'\\';
    return out;
}

}  // namespace

// True means only that the log was loaded; the caller must look at the list to learn whether files
// are blocked. The records are walked from last to first and blocked files are put in front, which
// restores record order: with A and C blocked out of A, B, C, first C goes in, then A before it.
bool check_uninstall_write_permissions(action_log& log, std::u16string_view key_path,
                                       std::deque<std::u16string>& no_write_access)
{
    cl::trace_format(&cl::msg_tracer, "Checking uninstall write permissions.\n");
    no_write_access.clear();
    const std::u16string own = cl::own_module_path();
    // An error left in the log by earlier use must not be taken for one of this check.
    log.last_error = 0;
    log.last_error_message.clear();
    if (!action_log_load(log, key_path)) return false;
    for (auto it = log.records.rbegin(); it != log.records.rend(); ++it) {
        const std::u16string* file = nullptr;
        // Kinds 2 and 9 have the file as the second of two arguments, kinds 4 and 10 as their
        // single one. A record of another kind or argument count leaves the pointer null and is
        // passed over.
        if ((it->kind == 2 || it->kind == 9) && it->args.size() == 2) file = &it->args[1];
        else if ((it->kind == 4 || it->kind == 10) && it->args.size() == 1) file = &it->args[0];
        // The order matters, as the first test that holds ends the chain. A missing file blocks
        // nothing; setup's own file is let through before the rename, so it is not moved; the
        // rename is tried last, when rewriting has failed.
        if (!file || !cl::file_exists(*file) || cl::recreate_file_via_temp(*file, 0) || same_path(*file, own) ||
            rename_locked_file(log, *file))
            continue;
        no_write_access.push_front(*file);
        cl::trace_format(&cl::msg_tracer, "No write access to file %?.\n", *file);
    }
    return true;
}

void cross_check_confirm_files(const std::vector<std::u16string>& entries, std::deque<std::u16string>& confirm_files,
                               std::u16string_view base_folder)
{
    crash_mark_func("cross_check_confirm_files");
    for (const std::u16string& entry : entries) {
        // A "%" counts only as the first character. With base folder C:\K, "a.ini" becomes
        // C:\K\a.ini, while an entry starting with "%" does not get the base folder.
        const std::u16string path = !entry.empty() && entry[0] == u'%' ? demon::expand_env_string(entry)
                                                                       : with_backslash(base_folder) + entry;
        if (path.find_first_of(u"*?") == std::u16string::npos) {
            if (cl::file_exists(path)) add_once(confirm_files, path);
            continue;
        }
        // Matches are collected first and added after the walk has succeeded, so a walk that fails
        // part way adds nothing to the list.
        std::vector<std::u16string> found;
        const bool walked = walk_dir_files(
            path,
            [&](const std::u16string& dir, const win::win32_find_data& e) {
                if (!(e.file_attributes & win::file_attribute_directory))
                    found.push_back(with_backslash(dir) + e.file_name);
                return true;
            },
            false);
        if (walked)
            for (const std::u16string& f : found) add_once(confirm_files, f);
    }
}

}  // namespace setup
