// environment.cpp: the Windows variables of the machine root and the host's.
#include "platform/win32/process/environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/machine/text.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/sync/win_error.h"

// Answers variable lookups from two sources: a fixed set of names computed from the machine root's
// folders, and the host's own environment list. environment_variable tries the folders first and
// the host last, and expand_environment_strings_w builds on it. The get and set calls go straight
// to the host list, so a folder name set there does not replace what expansion finds. All access
// to the list made here happens under one mutex.
extern char** environ;

namespace win {
namespace {

bool known_folder(const known_folder_id& id, std::u16string& value)
{
    return sh_get_known_folder_path(id, 0, nullptr, value) == s_ok;
}

// Guards the host environment against a change while this process's own
// calls read it.
std::mutex environment_lock;

// The host entry whose name matches without regard to case: its name as
// spelt there and its value.
bool host_variable(std::u16string_view name, std::string* host_name, std::u16string& value)
{
    // The caller must hold environment_lock, since setenv and unsetenv can move or change this
    // list during the walk. The first match wins when two entries differ only in case.
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // An entry without "=" or with nothing before it has no name to compare.
        if (!eq || eq == *e) continue;
        std::u16string wide_name;
        const std::string_view narrow_name(*e, size_t(eq - *e));
        if (!machine::to_utf16(narrow_name, wide_name) || !machine::names_equal(wide_name, name)) continue;
        // Written only on a match, so a caller can preset its own spelling as the fallback.
        if (host_name) host_name->assign(narrow_name);
        return machine::to_utf16(eq + 1, value);
    }
    return false;
}

}  // namespace

bool environment_variable(std::u16string_view name, std::u16string& value)
{
    // A name matched in this chain returns the folder call's outcome at once; a failure there does
    // not fall back to the host's variable.
    if (machine::names_equal(name, u"SystemRoot") || machine::names_equal(name, u"windir"))
        return known_folder(folderid_windows, value);
    if (machine::names_equal(name, u"ProgramData") || machine::names_equal(name, u"ALLUSERSPROFILE"))
        return known_folder(folderid_program_data, value);
    if (machine::names_equal(name, u"USERPROFILE")) return known_folder(folderid_profile, value);
    if (machine::names_equal(name, u"APPDATA")) return known_folder(folderid_roaming_app_data, value);
    if (machine::names_equal(name, u"LOCALAPPDATA")) return known_folder(folderid_local_app_data, value);
    if (machine::names_equal(name, u"ProgramFiles")) return known_folder(folderid_program_files, value);
    if (machine::names_equal(name, u"ComSpec")) {
        if (!known_folder(folderid_system, value)) return false;
        value += u"\\cmd.exe";
        return true;
    }
    if (machine::names_equal(name, u"TEMP") || machine::names_equal(name, u"TMP")) {
        char16_t path[260] = {};
        const uint32_t n = get_temp_path_w(260, path);
        if (n == 0 || n >= 260) return false;
        // Drops the closing backslash, so "%TEMP%\a" does not get two in a row; n > 1 keeps a path
        // that is a lone backslash.
        value.assign(path, n > 1 && path[n - 1] == u'\\' ? n - 1 : n);
        return true;
    }
    // Taken only for the host lookup; the mutex is not recursive, so callers must not hold it
    // already.
    std::lock_guard guard(environment_lock);
    return host_variable(name, nullptr, value);
}

uint32_t get_environment_variable_w(const char16_t* name, char16_t* buffer, uint32_t size)
{
    std::u16string value;
    {
        std::lock_guard guard(environment_lock);
        if (!name || !host_variable(name, nullptr, value)) {
            set_last_error(error_envvar_not_found);
            return 0;
        }
    }
    // For the value "abc", a size of 3 returns 4 and writes nothing, while a size of 4 writes the
    // text with its NUL and returns 3.
    if (!buffer || size < value.size() + 1) return uint32_t(value.size() + 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(char16_t));
    return uint32_t(value.size());
}

bool set_environment_variable_w(const char16_t* name, const char16_t* value)
{
    // A null name becomes an empty view, which the check below refuses.
    const std::u16string_view wide_name = name ? std::u16string_view(name) : std::u16string_view();
    std::string narrow_name, narrow_value;
    if (wide_name.empty() || wide_name.find(u'=') != std::u16string_view::npos ||
        !machine::to_utf8(wide_name, narrow_name) || (value && !machine::to_utf8(value, narrow_value))) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    std::lock_guard guard(environment_lock);
    std::u16string old;
    // Called for the name alone: setting "path" where the host has "PATH" changes that entry
    // instead of adding a second one. Without a match narrow_name keeps the caller's spelling.
    host_variable(wide_name, &narrow_name, old);
    const int result = value ? ::setenv(narrow_name.c_str(), narrow_value.c_str(), 1) : ::unsetenv(narrow_name.c_str());
    if (result != 0) {
        set_last_error(error_not_enough_memory);
        return false;
    }
    return true;
}

uint32_t expand_environment_strings_w(const char16_t* source, char16_t* destination, uint32_t size)
{
    if (!source) {
        set_last_error(error_invalid_parameter);
        return 0;
    }
    const std::u16string_view text(source);
    std::u16string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find(u'%', at);
        if (open == std::u16string_view::npos) break;
        const size_t close = text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) break;
        out.append(text.substr(at, open - at));
        std::u16string value;
        // "%%" encloses no name, so it skips the lookup and is kept as text.
        if (close > open + 1 && environment_variable(text.substr(open + 1, close - open - 1), value)) {
            out += value;
            // Continues after the closing "%", so a value is not itself searched for more names.
            at = close + 1;
        } else {
            // Not a variable: the first "%" stays and the second may open the next name.
            out += u'%';
            // In "50% of %TEMP%" the first pair encloses " of ", which is not set; the search
            // resumes at index 3, and the "%" at index 7 then opens TEMP.
            at = open + 1;
        }
    }
    // Adds what follows the last handled "%", or the whole text when it holds no pair.
    out.append(text.substr(at));
    const uint32_t needed = uint32_t(out.size() + 1);
    if (destination && size >= needed) {
        std::memcpy(destination, out.data(), out.size() * sizeof(char16_t));
        destination[out.size()] = 0;
    }
    return needed;
}

}  // namespace win
