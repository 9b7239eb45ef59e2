// known_crash.cpp: the classification of a crash against the tables of
// injected modules and known crash sites.
#include "common/crash/known_crash.h"

#include "common/crash/crash_handler.h"
#include "common/crash/known_crash_tables.h"
#include "common/crash/report_params.h"
#include "common/file/folders.h"
#include "common/strutil/edit.h"

namespace cl {
namespace {

// Decides from the loaded modules and the fault site what the crash report says and whether the
// dump may be uploaded. One pass over the module list gathers hook names, program names and the
// first suspect path; the fault checks come afterwards because one of them depends on whether
// hooks were found. Permission starts as true and is only ever withdrawn, so the order of the
// checks cannot restore it.
bool folder_matches(const program_record& r, const std::u16string& folder)
{
    // Only the table's part is lowered here; the caller must pass the folder already in lower
    // case.
    return !r.folder_part || folder.find(to_lower_w(r.folder_part)) != std::u16string::npos;
}

void append_hook(std::u16string& hooks, const std::u16string& name)
{
    if (!hooks.empty())
        hooks += u',';
    hooks += name;
}

// The module must be given in lower case, since the fault name was lowered before the call;
// offsets match exactly, not as ranges.
bool fault_at(const std::u16string& fault, uint64_t offset, std::u16string_view module,
              std::initializer_list<uint64_t> offsets)
{
    if (fault != module)
        return false;
    for (uint64_t o : offsets)
        if (o == offset)
            return true;
    return false;
}

}  // namespace

void classify_known_crash(bool& upload_allowed, std::u16string& hint)
{
    const crash_state& c = crash();
    upload_allowed = true;
    std::u16string hooks, programs, suspect;
    const std::u16string fault = to_lower_w(c.fault_module);
    const uint64_t offset = c.fault_offset;
    const std::u16string own_folder = to_lower_w(module_dir());

    // Each break leaves one table only, so a module found in two tables appears twice in the
    // hooks, as in "a.dll,a.dll".
    for (const crash_module& m : c.module_list) {
        const std::u16string name = to_lower_w(m.name), folder = to_lower_w(m.folder);
        for (std::u16string_view h : hook_modules())
            if (name == to_lower_w(h)) {
                append_hook(hooks, m.name);
                break;
            }
        for (std::u16string_view p : hook_prefixes)
            if (name.starts_with(p)) {
                append_hook(hooks, m.name);
                break;
            }
        for (const program_record& r : program_modules())
            if (name == r.module && folder_matches(r, folder)) {
                append_hook(hooks, m.name);
                programs += std::u16string(r.program) + u"\n";
                break;
            }
        for (const program_record& r : program_prefixes())
            if (name.starts_with(r.module) && folder_matches(r, folder)) {
                append_hook(hooks, m.name);
                programs += std::u16string(r.program) + u"\n";
                break;
            }
        for (const program_record& r : suspect_modules)
            if (name == r.module && folder_matches(r, folder)) {
                append_hook(hooks, m.name);
                // The first suspect is kept for the hint; later ones show up only among the hooks.
                if (suspect.empty())
                    suspect = m.folder + m.name;
                break;
            }
        for (std::u16string_view t : tablet_modules)
            if (name == t)
                report_param_set("pc", u"TABLET");
        // Shares the key "pc" with the tablet check, so the module later in the list decides the
        // value.
        if (name == wine_module)
            report_param_set("pc", u"WINE");
        // Without the test for an empty own_folder, a module with no recorded folder would match
        // it.
        if (name == u"lpk.dll" && !own_folder.empty() && folder == own_folder && suspect.empty())
            suspect = m.folder + m.name;
        if (name == u"netapi32.dll" && m.version == 0)
            report_param_set("warning", u"netapi32.dll_has_version_0");
    }

    if (fault == u"hpuser.dll")
        upload_allowed = false;
    if (fault == u"ntdll.dll" && offset == 275269)
        upload_allowed = false;
    if (!hooks.empty())
        report_param_set("hook", hooks);
    // ntdll.dll at 133726 with a hook present blocks the upload; without hooks it stays allowed
    // and a warning is reported.
    if (fault_at(fault, offset, u"msvcrt.dll", {42185, 49078, 229023, 229837}) ||
        fault_at(fault, offset, u"ntdll.dll", {133726, 135822, 145503})) {
        if (!hooks.empty())
            upload_allowed = false;
        else
            report_param_set("warning", u"known_crash_usually_caused_by_hooks");
    }
    for (const crash_site& site : crash_sites())
        if (fault == site.module && offset == site.offset) {
            report_param_set("exfunc", site.function);
            if (site.upload_forbidden)
                upload_allowed = false;
            break;
        }

    const crash_texts& texts = crash_dialog_texts();
    // A suspect takes precedence over the program list; with neither, hint keeps the caller's
    // text.
    if (!suspect.empty()) {
        hint = texts.injected_module + u"\n\n" + suspect + u"\n\n" + texts.virus_hint + u"\n";
        upload_allowed = false;
    } else if (!programs.empty()) {
        hint = texts.other_programs + u"\n\n" + programs;
    }
}

}  // namespace cl
