// setupapi.cpp: publishing and removing INF files, the INF cache, the
// readers of INF files and the SetupAPI text logs, over the machine root's
// Windows folder.
#include "platform/setupapi/setupapi.h"

#include <cstring>
#include <memory>

#include "platform/setupapi/setupapi_internal.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/registry/registry.h"

namespace win {

// Implements INF publishing, removal, caching and reading on top of the win32 file calls, keeping
// no state in memory between calls except the parsed INF behind each open handle. An import reads
// and checks the INF first, then fills the package folder in the driver store, and copies the INF
// to its oemN.inf name last; removal looks up the package by that name. Results travel as a bool
// or handle plus the last error, so errors are captured before clean-up or log calls can replace
// them. A handle comes from setup_open_inf_file_w, feeds the find and field readers, and ends in
// setup_close_inf_file.
struct inf_handle_object {
    inf_file inf;
};

namespace {

// The comma expression runs the registration during this unit's static initialization; the value
// true is there just to give the constant something to hold.
[[maybe_unused]] const bool libraries_present = (add_setupapi_libraries(), true);

// Turns each UTF-16 unit outside ASCII into '?', so a surrogate pair becomes two. The result suits
// logs and the cache, but cannot be turned back into a path for such names.
std::string narrow(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

bool is_oem_inf_name(std::u16string_view name)
{
    // Eight characters is the shortest match, "oem0.inf". This check also keeps the substr
    // arithmetic below from wrapping on shorter names.
    if (name.size() < 8 || !same_text_nocase(name.substr(0, 3), u"oem") ||
        !same_text_nocase(name.substr(name.size() - 4), u".inf"))
        return false;
    // Drops the 3 characters of the prefix and the 4 of the suffix: "oem12.inf" has 9 characters,
    // so 9 - 7 = 2 remain, "12".
    for (char16_t c : name.substr(3, name.size() - 7))
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// The .inf names of a folder, in the order the folder lists them.
std::vector<std::u16string> inf_names_in(const std::u16string& dir)
{
    std::vector<std::u16string> names;
    win32_find_data data;
    // The pattern is appended directly, so dir must already end with a backslash.
    handle find = find_first_file_w((dir + u"*.inf").c_str(), &data);
    if (find == invalid_find_handle)
        return names;
    do {
        if (!(data.file_attributes & file_attribute_directory))
            names.emplace_back(data.file_name);
    } while (find_next_file_w(find, &data));
    find_close(find);
    return names;
}

// "oem0.inf" becomes "oem0.pnf"; a path without the .inf ending comes back unchanged.
std::u16string pnf_of(std::u16string_view inf_path)
{
    std::u16string p(inf_path);
    if (p.size() >= 4 && same_text_nocase(std::u16string_view(p).substr(p.size() - 4), u".inf"))
        p.replace(p.size() - 4, 4, u".pnf");
    return p;
}

}  // namespace

std::u16string windows_folder()
{
    char16_t buf[max_path];
    const uint32_t n = get_windows_directory_w(buf, max_path);
    // A result of max_path or more means the buffer was too small and holds no usable path; it is
    // treated like a failure (0) and falls to the default folder.
    std::u16string dir(buf, n < max_path ? n : 0);
    if (dir.empty())
        dir = u"C:\\Windows";
    if (dir.back() != u'\\')
        dir += u'\\';
    return dir;
}

std::u16string setup_inf_directory()
{
    return windows_folder() + u"inf\\";
}

std::u16string driver_store_repository()
{
    return windows_folder() + u"System32\\DriverStore\\FileRepository\\";
}

bool bare_file_name(std::u16string_view name)
{
    if (name.empty() || name == u"." || name == u"..")
        return false;
    // The colon is refused as well as the separators because "C:x.sys" has no separator and still
    // leads to another drive's folder.
    for (char16_t c : name)
        if (c == u'\\' || c == u'/' || c == u':' || c < 0x20)
            return false;
    return true;
}

bool read_whole(std::u16string_view path, std::string& out, uint32_t& error)
{
    out.clear();
    handle h = create_file_w(std::u16string(path).c_str(), generic_read, file_share_read | file_share_write, nullptr,
                             open_existing, file_attribute_normal, nullptr);
    if (h == invalid_handle_value) {
        error = get_last_error();
        return false;
    }
    char buf[8192];
    uint32_t got = 0;
    bool ok = true;
    // A successful read of 0 bytes is the end of the file, while a failed read leaves ok false;
    // the two must stay apart for the result below.
    while ((ok = read_file(h, buf, sizeof buf, &got, nullptr)) && got > 0) {
        out.append(buf, got);
        // Checked after each chunk, so exactly 16 MiB still passes and out can exceed the limit by
        // at most one buffer before the read stops. On failure out keeps what was read so far.
        if (out.size() > (16u << 20)) {
            ok = false;
            set_last_error(error_invalid_data_setup);
            break;
        }
    }
    // Taken before close_handle, which may set a last error of its own.
    error = ok ? 0 : get_last_error();
    close_handle(h);
    return ok;
}

bool write_whole(std::u16string_view path, std::string_view bytes, bool append)
{
    // Appending opens or creates the file and keeps its content; otherwise create_always empties
    // an existing file first.
    handle h = create_file_w(std::u16string(path).c_str(), append ? file_append_data : generic_write, file_share_read,
                             nullptr, append ? open_always : create_always, file_attribute_normal, nullptr);
    if (h == invalid_handle_value)
        return false;
    uint32_t put = 0;
    // Nothing to write counts as success, which still leaves an empty file behind. A short write
    // counts as a failure.
    const bool ok = bytes.empty() || (write_file(h, bytes.data(), uint32_t(bytes.size()), &put, nullptr) &&
                                      put == bytes.size());
    const uint32_t error = get_last_error();
    close_handle(h);
    if (!ok)
        set_last_error(error);
    return ok;
}

// The search starts at index 3, past "C:\". For "C:\Windows\inf\a.log" it makes "C:\Windows" and
// "C:\Windows\inf"; the last part has no backslash after it and is taken as a file name, so a
// folder path needs its trailing backslash.
void make_folders(std::u16string_view path)
{
    // Every folder of the path below the drive, in order; existing ones fail quietly.
    for (size_t at = path.find(u'\\', 3); at != std::u16string_view::npos; at = path.find(u'\\', at + 1))
        create_directory_w(std::u16string(path.substr(0, at)).c_str(), nullptr);
}

void setupapi_log_write(setupapi_log log, std::string_view text)
{
    const std::u16string path = setup_inf_directory() + (log == setupapi_log::app ? u"SetupApi.App.log"
                                                                                   : u"SetupApi.Dev.log");
    make_folders(path);
    const uint32_t saved = get_last_error();
    write_whole(path, text, true);
    set_last_error(saved);
}

// Works in three stages: read and validate, choose the published name, then write the store
// package and the INF. Past the argument check each exit goes through finish, so an import leaves
// one complete log entry whether it succeeds or not.
bool setup_copy_oem_inf_w(const char16_t* source, const char16_t*, uint32_t media_type, uint32_t,
                          char16_t* dest, uint32_t dest_size, uint32_t* required, char16_t** file_part)
{
    if (!source || media_type != spost_path) {
        set_last_error(error_invalid_parameter_setup);
        return false;
    }
    const std::u16string src(source);
    std::string log = ">>>  [Setup Import Driver Package - " + narrow(src) + "]\n";
    auto finish = [&](bool ok, uint32_t error, const std::string& line) {
        log += line;
        log += ok ? "<<<  [Exit status: SUCCESS]\n\n" : "<<<  [Exit status: FAILURE(" + std::to_string(error) + ")]\n\n";
        setupapi_log_write(setupapi_log::dev, log);
        // Set after the log write, whose file calls could otherwise replace the error the caller
        // is to see. Success sets 0.
        set_last_error(error);
        return ok;
    };
    // The raw bytes are kept beside the decoded text: they are what the comparison with published
    // files and the folder hash work on.
    std::string bytes;
    uint32_t error = 0;
    if (!read_whole(src, bytes, error))
        return finish(false, error, "!!!  inf: Unable to open the INF file.\n");
    std::u16string text;
    uint32_t text_error = 0, line = 0;
    inf_file inf;
    if (!inf_read_text(src, text, text_error) || !inf.parse(text, line))
        return finish(false, error_general_syntax, "!!!  inf: Syntax error on line " + std::to_string(line) + ".\n");
    if (inf.value(u"Version", u"Signature").empty())
        return finish(false, error_wrong_inf_style, "!!!  inf: No signature in [Version].\n");

    // "C:\pkg\package.inf" splits into "C:\pkg\" and "package.inf". The folder part keeps its
    // backslash so that file names can be appended to it; a source without a backslash gives an
    // empty folder part.
    const size_t slash = src.find_last_of(u'\\');
    const std::u16string source_dir = slash == std::u16string::npos ? std::u16string() : src.substr(0, slash + 1);
    const std::u16string orig_name = slash == std::u16string::npos ? src : src.substr(slash + 1);
    std::vector<std::u16string> files;
    if (const inf_section* s = inf.section(u"SourceDisksFiles")) {
        for (const inf_line& l : s->lines) {
            // "driver.sys = 1" names its file by the key, a line without "=" by its first field. A
            // line with neither yields an empty name, which bare_file_name refuses.
            const std::u16string name = l.has_key ? l.key : (l.fields.empty() ? u"" : l.fields[0]);
            // Package files sit beside the INF: a name that leads elsewhere is refused.
            if (!bare_file_name(name))
                return finish(false, error_invalid_name, "!!!  inf: File name '" + narrow(name) + "' refused.\n");
            files.push_back(name);
        }
    }

    // The published name: the oem file that already holds this text, else
    // the lowest free number.
    const std::u16string inf_dir = setup_inf_directory();
    std::u16string published;
    for (const std::u16string& name : inf_names_in(inf_dir)) {
        std::string other;
        uint32_t e = 0;
        // The content is compared byte for byte, so a change of encoding or line ends alone makes
        // a different INF with a new number.
        if (is_oem_inf_name(name) && read_whole(inf_dir + name, other, e) && other == bytes) {
            published = name;
            break;
        }
    }
    if (published.empty()) {
        // Gaps are filled first: with oem0.inf and oem2.inf present the result is oem1.inf. The
        // loop ends as soon as a name is found.
        for (uint32_t n = 0; n < 100000 && published.empty(); ++n) {
            const std::string digits = std::to_string(n);
            const std::u16string name = u"oem" + std::u16string(digits.begin(), digits.end()) + u".inf";
            if (get_file_attributes_w((inf_dir + name).c_str()) == invalid_file_attributes)
                published = name;
        }
    }

    // The package in the store: its folder, the INF and its files, the properties.
    uint32_t hash = 2166136261u;
    // 32-bit FNV-1a: xor first, then multiply, with unsigned wraparound. Changing the INF's bytes
    // thus normally changes the package folder, even when the file name stays the same.
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 16777619u;
    std::u16string package;
    // Lower-cases ASCII letters only, so "Package.INF" and "package.inf" with the same bytes share
    // one folder.
    for (char16_t c : orig_name)
        package += c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
    char hex[16];
    // The hash is padded to eight digits: 0x1a2b gives "_00001a2b", and the folder is then
    // "package.inf_00001a2b". Ten characters with the NUL fit the buffer.
    std::snprintf(hex, sizeof hex, "_%08x", hash);
    for (const char* p = hex; *p; ++p)
        package += char16_t(*p);
    const std::u16string store_dir = driver_store_repository() + package + u"\\";
    make_folders(store_dir);
    // The false argument lets the copy overwrite, so importing the same package again refreshes
    // its folder instead of failing.
    if (!copy_file_w(src.c_str(), (store_dir + orig_name).c_str(), false))
        return finish(false, get_last_error(), "!!!  sto: Failed to copy the INF into the driver store.\n");
    for (const std::u16string& f : files)
        if (!copy_file_w((source_dir + f).c_str(), (store_dir + f).c_str(), false))
            return finish(false, get_last_error(), "!!!  sto: Failed to copy '" + narrow(f) + "' into the driver store.\n");
    if (!driver_store_put_package(package, package_properties(inf, published, orig_name, store_dir)))
        return finish(false, get_last_error(), "!!!  sto: Failed to write the package's properties.\n");

    make_folders(inf_dir);
    // Copied after the store is complete, so a failure in an earlier step does not leave a newly
    // numbered INF in the folder.
    if (!copy_file_w(src.c_str(), (inf_dir + published).c_str(), false))
        return finish(false, get_last_error(), "!!!  inf: Failed to publish the INF.\n");
    // One name per line, the form setup_inf_cache_names splits. The result is not checked, so a
    // failed cache write does not fail the import.
    write_whole(inf_dir + u"INFCACHE.1", narrow(published) + "\n", true);

    const std::u16string full = inf_dir + published;
    // Counted in characters with the NUL, and set before the size check so that a caller with a
    // small buffer learns the size: "C:\Windows\inf\oem0.inf" has 23 characters and reports 24.
    if (required)
        *required = uint32_t(full.size() + 1);
    if (dest) {
        if (dest_size < full.size() + 1)
            return finish(false, error_insufficient_buffer, "!!!  inf: Destination buffer too small.\n");
        std::memcpy(dest, full.c_str(), (full.size() + 1) * 2);
        // inf_dir ends with a backslash, so its length is the offset of the name: 15 for
        // "C:\Windows\inf\". The pointer lies inside dest and lives as long as that buffer.
        if (file_part)
            *file_part = dest + inf_dir.size();
    }
    return finish(true, 0, "     inf: Published Inf Path: " + narrow(full) + "\n");
}

bool setup_uninstall_oem_inf_w(const char16_t* inf_name, uint32_t flags, void*)
{
    const std::u16string name = inf_name ? inf_name : u"";
    // Checked before the name joins a path: a null or empty name, "..\oem0.inf" and "other.inf"
    // all stop here, so this call deletes numbered oem files and no INF under another name.
    if (!bare_file_name(name) || !is_oem_inf_name(name)) {
        set_last_error(error_invalid_parameter_setup);
        return false;
    }
    std::string log = ">>>  [Delete Driver Package - " + narrow(name) + "]\n";
    const std::u16string path = setup_inf_directory() + name;
    if (get_file_attributes_w(path.c_str()) == invalid_file_attributes) {
        setupapi_log_write(setupapi_log::dev, log + "<<<  [Exit status: FAILURE(2)]\n\n");
        set_last_error(error_file_not_found);
        return false;
    }
    // Asked before anything is deleted, so a refusal leaves the INF and its package in place. The
    // force flag skips the question altogether.
    if (!(flags & suoi_forcedelete) && network_component_uses(name)) {
        setupapi_log_write(setupapi_log::dev, log + "!!!  inf: The INF is in use by devices.\n<<<  [Exit status: FAILURE]\n\n");
        set_last_error(error_inf_in_use_by_devices);
        return false;
    }
    // An empty result means that no package is recorded for the name; the INF itself is still
    // deleted.
    const std::u16string package = driver_store_package_of(name);
    if (!package.empty())
        remove_package_folder(package);
    // The result is ignored because a published INF need not have a .pnf beside it.
    delete_file_w(pnf_of(path).c_str());
    const bool ok = delete_file_w(path.c_str());
    // Captured before the log write, whose file calls can change it.
    const uint32_t error = get_last_error();
    setupapi_log_write(setupapi_log::dev, log + (ok ? "<<<  [Exit status: SUCCESS]\n\n" : "<<<  [Exit status: FAILURE]\n\n"));
    set_last_error(ok ? 0 : error);
    return ok;
}

bool setup_inf_cache_build(uint32_t)
{
    std::string list;
    for (const std::u16string& name : inf_names_in(setup_inf_directory()))
        list += narrow(name) + "\n";
    setupapi_log_write(setupapi_log::dev, ">>>  [Build Driver Database]\n<<<  [Exit status: SUCCESS]\n\n");
    // Replaces the old list, so names of INF files that are gone drop out; with no INF files the
    // cache becomes empty.
    return write_whole(setup_inf_directory() + u"INFCACHE.1", list, false);
}

std::vector<std::u16string> setup_inf_cache_names()
{
    std::string bytes;
    uint32_t error = 0;
    std::vector<std::u16string> names;
    if (!read_whole(setup_inf_directory() + u"INFCACHE.1", bytes, error))
        return names;
    size_t at = 0;
    // Splits at line feeds, skips empty lines and accepts a last line without one:
    // "oem0.inf\noem1.inf" gives two names. A cache that cannot be read gives an empty list.
    while (at < bytes.size()) {
        const size_t end = bytes.find('\n', at);
        const std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty())
            names.emplace_back(line.begin(), line.end());
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return names;
}

bool setup_get_inf_file_list_w(const char16_t* directory, uint32_t, char16_t* buffer, uint32_t size,
                               uint32_t* required)
{
    std::u16string dir = directory ? directory : setup_inf_directory();
    if (!dir.empty() && dir.back() != u'\\')
        dir += u'\\';
    std::u16string list;
    for (const std::u16string& name : inf_names_in(dir))
        list += name + u'\0';
    // The extra NUL ends the list. One file "oem0.inf" makes 8 + 1 + 1 = 10 characters, and a
    // folder without INF files makes 1.
    list += u'\0';
    if (required)
        *required = uint32_t(list.size());
    // A null buffer is a successful size query: callers ask once for required, allocate, then call
    // again.
    if (!buffer)
        return true;
    if (size < list.size()) {
        set_last_error(error_insufficient_buffer);
        return false;
    }
    std::memcpy(buffer, list.data(), list.size() * 2);
    return true;
}

hinf setup_open_inf_file_w(const char16_t* name, const char16_t*, uint32_t style, uint32_t* error_line)
{
    std::u16string path = name ? name : u"";
    // A name with a separator or drive is opened as given.
    if (bare_file_name(path))
        path = setup_inf_directory() + path;
    std::u16string text;
    uint32_t error = 0, line = 0;
    if (!inf_read_text(path, text, error)) {
        set_last_error(error);
        return invalid_hinf;
    }
    // Owned here until the end, so the failing returns below free the object.
    auto object = std::make_unique<inf_handle_object>();
    if (!object->inf.parse(text, line)) {
        // Written for a parse fault alone; the other failures leave the caller's value as it was.
        if (error_line)
            *error_line = line;
        set_last_error(error_general_syntax);
        return invalid_hinf;
    }
    if ((style & inf_style_win4) && object->inf.value(u"Version", u"Signature").empty()) {
        set_last_error(error_wrong_inf_style);
        return invalid_hinf;
    }
    // Ownership passes to the caller, who gives it back through setup_close_inf_file.
    return object.release();
}

void setup_close_inf_file(hinf inf)
{
    // Null and the failure value of setup_open_inf_file_w are both accepted and ignored. Any
    // inf_context found through the handle points into the deleted object and must not be used
    // afterwards.
    if (inf && inf != invalid_hinf)
        delete inf;
}

bool setup_find_first_line_w(hinf inf, const char16_t* section, const char16_t* key, inf_context* context)
{
    if (!inf || inf == invalid_hinf || !section || !context) {
        set_last_error(error_invalid_parameter_setup);
        return false;
    }
    const inf_section* s = inf->inf.section(section);
    if (s) {
        for (size_t i = 0; i < s->lines.size(); ++i) {
            // A null key takes the section's first line. With a key, lines without "=" are passed
            // over, since their key is empty. The context stores a pointer to the section and the
            // line's index, not a copy, and stays untouched when nothing matches.
            if (!key || (s->lines[i].has_key && same_text_nocase(s->lines[i].key, key))) {
                *context = {inf, s, i};
                return true;
            }
        }
    }
    set_last_error(error_line_not_found);
    return false;
}

bool setup_get_string_field_w(const inf_context* context, uint32_t index, char16_t* buffer, uint32_t size,
                              uint32_t* required)
{
    std::u16string value;
    // A default-constructed context has no section and is refused here, as is an index past the
    // last field.
    if (!context || !context->section || context->line >= context->section->lines.size() ||
        !inf_file::field(context->section->lines[context->line], index, value)) {
        set_last_error(error_invalid_parameter_setup);
        return false;
    }
    if (required)
        *required = uint32_t(value.size() + 1);
    if (!buffer)
        return true;
    // The NUL counts: "korvalune" needs 10 characters, and a buffer of 9 is refused without being
    // written.
    if (size < value.size() + 1) {
        set_last_error(error_insufficient_buffer);
        return false;
    }
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * 2);
    return true;
}

void add_setupapi_libraries()
{
    // The cast drops the function's type, so whoever binds a name must call it with the signature
    // declared in setupapi.h.
    auto entry = [](const char* name, auto* function) { return virtual_export{name, reinterpret_cast<void*>(function)}; };
    add_virtual_library(system_library_path(u"SETUPAPI.DLL"),
                        {entry("SetupCopyOEMInfW", &setup_copy_oem_inf_w),
                         entry("SetupUninstallOEMInfW", &setup_uninstall_oem_inf_w),
                         entry("SetupGetInfFileListW", &setup_get_inf_file_list_w),
                         entry("SetupOpenInfFileW", &setup_open_inf_file_w),
                         entry("SetupCloseInfFile", &setup_close_inf_file),
                         entry("SetupFindFirstLineW", &setup_find_first_line_w),
                         entry("SetupGetStringFieldW", &setup_get_string_field_w),
                         entry("pSetupInfCacheBuild", &setup_inf_cache_build)});
    add_virtual_library(system_library_path(u"drvstore.dll"),
                        {entry("DriverStoreEnumW", &driver_store_enum_w),
                         entry("DriverStoreGetObjectPropertyW", &driver_store_get_object_property_w),
                         entry("DriverStoreSetLogContext", &driver_store_set_log_context)});
}

}  // namespace win
