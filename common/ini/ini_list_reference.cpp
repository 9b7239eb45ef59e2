// ini_list_reference.cpp: reading the lines of a list reference.
#include "common/ini/ini_list_reference.h"

#include <mutex>

#include "common/format/format.h"
#include "common/ini/ini_line.h"
#include "common/strutil/path.h"
#include "common/trace/tracer.h"

namespace cl {

namespace {

// Key lines and other lines; comments are not items.
constexpr uint32_t items = ini_other_lines;

std::mutex sources_mutex;
// Guarded by sources_mutex. Only the pointers are held here, so the settings and user objects must
// outlive every read that may still use a copy of them.
ini_list_sources registered;

// Commands of any local user reach here: a name that could leave the
// program-data folder is refused.
bool file_name_allowed(std::u16string_view name)
{
    // The caller passes the text before the first '/', so the name cannot hold a '/' itself. Two
    // dots in a row are refused anywhere, so "a..b.ini" fails too.
    return !name.empty() && name.find_first_of(u"\\:") == std::u16string_view::npos &&
           name.find(u"..") == std::u16string_view::npos;
}

}  // namespace

void set_ini_list_sources(const ini_list_sources& sources)
{
    std::lock_guard l(sources_mutex);
    registered = sources;
}

void ini_list_reference_read(std::u16string& reference, std::vector<std::u16string>& lines)
{
    // Works on a copy taken under the lock, so that the file reads below don't hold up other
    // callers or a new registration.
    ini_list_sources sources;
    {
        std::lock_guard l(sources_mutex);
        sources = registered;
    }
    ini_list_reference_read(sources, reference, lines);
}

void ini_list_reference_read(const ini_list_sources& sources, std::u16string& reference,
                             std::vector<std::u16string>& lines)
{
    std::vector<std::u16string> found;
    size_t slash = reference.find(u'/');
    if (reference.empty() || slash == std::u16string::npos) {
        if (!sources.settings)
            return;
        // The object's lock is held from the refresh check through the read of the section.
        mutex_auto guard(&sources.settings->lock);
        sources.settings->check_refresh(guard);
        if (sources.settings->read_section(reference, found, items))
            lines = std::move(found);
        return;
    }
    // The file part is copied before the erase cuts it off. Only the first '/' splits: "a.ini/b/c"
    // gives the file "a.ini" and the section "b/c".
    std::u16string file = reference.substr(0, slash);
    reference.erase(0, slash + 1);
    if (ini_name_equal(file, u"user.ini")) {
        if (sources.user && sources.user->get_section_fresh(reference, found, items))
            lines = std::move(found);
        return;
    }
    if (!file_name_allowed(file)) {
        trace_write(&error_tracer, format("list reference '%?/%?': only files of the program-data folder are read\n",
                                          file, reference));
        return;
    }
    // A cache that lives for this call only, so nothing of the file is kept for the next
    // reference.
    cached_ini ini;
    ini.set_file(with_backslash(sources.program_data_dir) + file, false);
    if (ini.get_section_fresh(reference, found, items))
        lines = std::move(found);
}

}  // namespace cl
