// inf_dir.cpp: the INF directory from the registry's search path and the
// word scan over its OEM INF files.
#include "dll/install/inf_dir.h"

#include <filesystem>

#include "common/dll/dll_cache.h"
#include "common/file/files.h"
#include "common/file/uni_file.h"
#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/trace/tracer.h"
#include "platform/machine/path_map.h"

namespace velkond {

namespace {

// Finds the folder that holds the INF files and deletes those files in it that match a pattern and
// contain given words. get_device_path reads the registry value through expand_device_path, takes
// its first folder, falls back to the Windows "inf" folder and caches the result.
// oem_inf_cleanup_scan builds its paths from that cached folder. Names and words are compared
// without regard to case, for the letters A to Z only.
char16_t lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

bool contains_nocase(std::u16string_view text, std::u16string_view what)
{
    if (what.empty())
        return true;
    for (size_t i = 0; i + what.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < what.size() && lower(text[i + k]) == lower(what[k]))
            ++k;
        if (k == what.size())
            return true;
    }
    return false;
}

// With equal lengths the search can match only at the start, which makes it a comparison for
// equality.
bool same_nocase(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && contains_nocase(a, b);
}

// %SystemRoot% and %windir% (any case) become the Windows folder; other
// variables stay as written.
std::u16string expand_environment(std::u16string_view text)
{
    std::u16string windows = cl::windows_dir();
    // Dropped because the text after the variable brings its own: with C:\Windows, "%windir%\inf"
    // becomes "C:\Windows\inf".
    if (!windows.empty() && windows.back() == u'\\')
        windows.pop_back();
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t end = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string_view::npos;
        if (end != std::u16string_view::npos) {
            const std::u16string_view name = text.substr(i + 1, end - i - 1);
            if (same_nocase(name, u"SystemRoot") || same_nocase(name, u"windir")) {
                out += windows;
                i = end;
                continue;
            }
        }
        // For an unknown variable only its opening percent sign is copied here; the scan goes on
        // inside the name, and its closing sign may open the next variable.
        out += text[i];
    }
    return out;
}

std::u16string trim(std::u16string_view s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == u' ' || s[a] == u'\t'))
        ++a;
    while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t'))
        --b;
    return std::u16string(s.substr(a, b - a));
}

// A folder that the registry names is used only when it is a drive-absolute
// path that maps into the machine root.
bool machine_folder(std::u16string_view path)
{
    std::filesystem::path host;
    return path.size() >= 3 && path[1] == u':' && path[2] == u'\\' && nt::success(machine::map_path(path, host));
}

bool has_pnf_extension(std::u16string_view path)
{
    return path.size() >= 4 && same_nocase(path.substr(path.size() - 4), u".pnf");
}

}  // namespace

// Returns an empty text when the key or the value cannot be read, which sends get_device_path to
// its fallback.
std::u16string expand_device_path()
{
    cl::winreg_key key;
    std::u16string value;
    if (!cl::winreg_open(key, u"Software\\Microsoft\\Windows\\CurrentVersion", win::hkey_local_machine,
                         win::key_read) ||
        !cl::winreg_query_string(key, u"DevicePath", value))
        return {};
    return expand_environment(value);
}

std::u16string get_device_path(bool refresh)
{
    static std::u16string cache;
    if (!cache.empty() && !refresh)
        return cache;
    std::u16string dir = expand_device_path();
    // The value may list several folders and only the first counts: "C:\Windows\inf;D:\drv" gives
    // "C:\Windows\inf". Without a semicolon the whole text is taken.
    dir = trim(dir.substr(0, dir.find(u';')));
    if (!dir.empty() && !machine_folder(dir)) {
        cl::trace_format(&cl::error_tracer, "DevicePath \"%?\" lies outside the machine, not used.\n", dir);
        dir.clear();
    }
    if (dir.empty()) {
        dir = cl::windows_dir() + u"inf";
        cl::trace_format(&cl::error_tracer, "DevicePath empty in registry, using \"%?\" instead.\n", dir);
    }
    // dir cannot be empty here, and the closing backslash lets callers append a file name
    // directly.
    if (dir.back() != u'\\')
        dir += u'\\';
    cache = dir;
    return cache;
}

// Without words in match, each file that fits the pattern is deleted unread. Otherwise all the
// words must occur, though they may be spread over different lines.
void oem_inf_cleanup_scan(std::u16string_view pattern, const std::vector<std::u16string>& match, bool with_pnf)
{
    const std::u16string dir = get_device_path(false);
    std::vector<std::u16string> names;
    cl::find_files(names, dir + std::u16string(pattern),
                   [](const win::win32_find_data& d) { return !(d.file_attributes & win::file_attribute_directory); });
    for (const std::u16string& name : names) {
        const std::u16string path = dir + name;
        if (match.empty()) {
            cl::delete_file_force(path);
            continue;
        }
        // A fresh copy for each file, from which words are struck as they are found; reading stops
        // once none is left.
        std::vector<std::u16string> left = match;
        {
            // The inner block closes the file before it is deleted below. A file that cannot be
            // opened is kept.
            cl::uni_file file;
            if (!file.open(path, cl::open_read | cl::open_text, cl::share_read))
                continue;
            std::u16string line;
            while (!left.empty() && file.read_line_w(line))
                std::erase_if(left, [&](const std::u16string& s) { return contains_nocase(line, s); });
        }
        // The companion goes only if the file itself was deleted: oem5.inf takes oem5.pnf with it.
        // A file that is already a .pnf has no companion to delete.
        if (left.empty() && cl::delete_file_force(path) && with_pnf && !has_pnf_extension(path))
            cl::delete_file_force(path.substr(0, path.rfind(u'.')) + u".pnf");
    }
}


}  // namespace velkond
