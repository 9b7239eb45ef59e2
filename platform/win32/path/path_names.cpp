// path_names.cpp: full and long path names over the machine root's drives and
// the attributes of a path without following its links.
#include "platform/win32/path/path_names.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/path_map.h"
#include "platform/machine/text.h"
#include "platform/win32/file/file.h"
#include "platform/win32/path/current_dir.h"
#include "platform/win32/sync/win_error.h"

namespace win {

namespace {

// Makes full names from the text alone, and long names, attributes and link checks by asking the
// host. The three host functions share one walk: they grow a prefix from the drive root name by
// name, map it with machine::map_path and look at the result without following a link in its last
// name. They take drive paths only; get_full_path_name_w first resolves its argument against the
// current directory. In each walk i moves past the separator after a name, so i >= p.size() means
// that name was the last.
bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_drive_path(std::u16string_view p)
{
    return p.size() >= 3 && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) && p[1] == u':' &&
           is_separator(p[2]);
}

// The DOS device names that every folder answers to.
bool is_dos_device(std::u16string_view name)
{
    // An extension does not hide a device: "nul.txt" is tested as "nul".
    std::u16string base(name.substr(0, name.find(u'.')));
    while (!base.empty() && (base.back() == u' ' || base.back() == u':')) base.pop_back();
    const std::u16string folded = machine::fold_name(base);
    for (std::u16string_view d : {u"CON", u"PRN", u"AUX", u"NUL"})
        if (folded == d) return true;
    // The digits 1 to 9 count, so "COM1" is a device while "COM0" and "COM10" are ordinary names.
    if (folded.size() == 4 && (folded.compare(0, 3, u"COM") == 0 || folded.compare(0, 3, u"LPT") == 0))
        return folded[3] >= u'1' && folded[3] <= u'9';
    return false;
}

// The names of a drive path after ".", "..", empty names and trailing dots
// and blanks are dealt with.
std::vector<std::u16string> normal_names(std::u16string_view path)
{
    // "C:\a\.\b..\..\c." gives a and c: "." trims to nothing, "b.." becomes b, ".." removes it
    // again, and "c." loses its dot.
    std::vector<std::u16string> names;
    std::size_t i = 3;
    // At i == path.size() the name is empty and is dropped, so a trailing separator adds nothing.
    while (i <= path.size()) {
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end])) ++end;
        std::u16string name(path.substr(i, end - i));
        i = end + 1;
        // Must be tested before the dots are trimmed, which would turn ".." into an empty name; at
        // the root it has nothing to remove and is ignored.
        if (name == u"..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

uint32_t copy_out(const std::u16string& text, char16_t* buffer, uint32_t buffer_len)
{
    // A short or null buffer gives the size with the NUL, a successful copy the length without it,
    // so callers can tell the two apart.
    if (text.size() + 1 > buffer_len || !buffer) {
        set_last_error(error_success);
        return uint32_t(text.size() + 1);
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    set_last_error(error_success);
    return uint32_t(text.size());
}

}  // namespace

uint32_t get_full_path_name_w(const char16_t* path, uint32_t buffer_len, char16_t* buffer, char16_t** file_part)
{
    if (file_part) *file_part = nullptr;
    // Relative and rooted names count from the current directory.
    const std::u16string absolute = absolute_path(path ? std::u16string_view(path) : std::u16string_view());
    const std::u16string_view p = absolute;
    // UNC and native names come back from absolute_path unchanged and are refused here, as is an
    // empty or null path.
    if (!is_drive_path(p)) {
        set_last_error(error_invalid_name);
        return 0;
    }
    const std::vector<std::u16string> names = normal_names(p);
    std::u16string full;
    std::size_t last_name = std::u16string::npos;
    // Only the last name can make the path a device, and the folders before it are then dropped:
    // "C:\dir\nul.txt" becomes "\\.\nul".
    if (!names.empty() && is_dos_device(names.back())) {
        std::u16string dev = names.back().substr(0, names.back().find(u'.'));
        while (!dev.empty() && (dev.back() == u' ' || dev.back() == u':')) dev.pop_back();
        full = u"\\\\.\\" + dev;
        // The name starts after the four characters of "\\.\".
        last_name = 4;
    } else {
        full.assign(p.substr(0, 2));
        full += u'\\';
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (k) full += u'\\';
            // Overwritten for each name, so it ends as the offset of the last: 5 for "C:\a\b".
            last_name = full.size();
            full += names[k];
        }
        // A trailing separator of a path that still names something stays.
        if (!names.empty() && is_separator(p.back())) {
            full += u'\\';
            // A path that ends in a separator has no file part, so the caller's pointer stays
            // null.
            last_name = std::u16string::npos;
        }
    }
    const uint32_t n = copy_out(full, buffer, buffer_len);
    // n equals the length only when the text was copied; a size query returns one more, and the
    // buffer may then be null.
    if (file_part && n == full.size() && last_name != std::u16string::npos) *file_part = buffer + last_name;
    return n;
}

uint32_t get_long_path_name_w(const char16_t* short_path, char16_t* long_path, uint32_t buffer_len)
{
    const std::u16string_view p = short_path ? std::u16string_view(short_path) : std::u16string_view();
    if (!is_drive_path(p)) {
        set_last_error(error_invalid_name);
        return 0;
    }
    // Each prefix is mapped in turn; the host's own spelling of its last
    // name is the long name.
    std::u16string result(p.substr(0, 3));
    // The prefix keeps the caller's spelling for mapping, while result collects the host's.
    std::u16string prefix(p.substr(0, 3));
    std::size_t i = 3;
    bool first = true;
    while (i < p.size()) {
        std::size_t end = i;
        while (end < p.size() && !is_separator(p[end])) ++end;
        const std::u16string_view name = p.substr(i, end - i);
        const bool trailing = end < p.size();
        i = end + 1;
        if (name.empty()) continue;
        prefix.append(name);
        std::filesystem::path host;
        std::error_code ec;
        // The link itself is looked at, so a link whose target is missing still counts as present.
        if (!nt::success(machine::map_path(prefix, host)) ||
            !std::filesystem::exists(std::filesystem::symlink_status(host, ec))) {
            // A missing last name is a missing file; a missing name before it is a missing path.
            set_last_error(i >= p.size() ? error_file_not_found : error_path_not_found);
            return 0;
        }
        prefix += u'\\';
        // The result already starts with "C:\", so the first name needs no separator.
        if (!first) result += u'\\';
        first = false;
        // These are kept as written, because the host path's last name need not stand for them.
        if (name == u"." || name == u"..") {
            result.append(name);
        } else {
            std::u16string on_disk;
            // A host name that has no UTF-16 form falls back to the caller's spelling.
            if (!machine::to_utf16(host.filename().string(), on_disk)) on_disk.assign(name);
            result += on_disk;
        }
        if (trailing && i >= p.size()) result += u'\\';
    }
    return copy_out(result, long_path, buffer_len);
}

uint32_t get_path_attributes_w(const char16_t* path)
{
    const std::u16string_view p = path ? std::u16string_view(path) : std::u16string_view();
    if (!is_drive_path(p)) {
        set_last_error(error_invalid_name);
        return invalid_file_attributes;
    }
    // Once set the flag stays, so a link in a parent folder marks the whole path, not just one in
    // the last name.
    uint32_t links = 0;
    std::u16string prefix(p.substr(0, 3));
    std::filesystem::file_status st;
    std::size_t i = 3;
    bool any = false;
    while (i < p.size()) {
        std::size_t end = i;
        while (end < p.size() && !is_separator(p[end])) ++end;
        const std::u16string_view name = p.substr(i, end - i);
        i = end + 1;
        if (name.empty()) continue;
        prefix.append(name);
        std::filesystem::path host;
        std::error_code ec;
        if (!nt::success(machine::map_path(prefix, host))) {
            set_last_error(error_path_not_found);
            return invalid_file_attributes;
        }
        // st is overwritten for each name, so after the loop it describes the last one.
        st = std::filesystem::symlink_status(host, ec);
        if (!std::filesystem::exists(st)) {
            set_last_error(i >= p.size() ? error_file_not_found : error_path_not_found);
            return invalid_file_attributes;
        }
        if (std::filesystem::is_symlink(st)) links = file_attribute_reparse_point;
        any = true;
        prefix += u'\\';
    }
    set_last_error(error_success);
    if (!any) return file_attribute_directory;   // the drive itself
    uint32_t attributes = links;
    // A link as last name is neither directory nor device here, so it reports the reparse flag
    // without the kind of its target.
    if (std::filesystem::is_directory(st)) attributes |= file_attribute_directory;
    else if (std::filesystem::is_character_file(st) || std::filesystem::is_block_file(st) ||
             std::filesystem::is_fifo(st) || std::filesystem::is_socket(st))
        attributes |= file_attribute_device;
    // A regular file reached without links has no bits set and is reported as normal.
    return attributes ? attributes : file_attribute_normal;
}

// Stops at the first link, wherever it stands in the path. False also covers a path that is
// missing, cannot be mapped or has no drive, so it does not show that the path exists; the last
// error is not set here.
bool path_has_link_w(const char16_t* path)
{
    const std::u16string_view p = path ? std::u16string_view(path) : std::u16string_view();
    if (!is_drive_path(p)) return false;
    std::u16string prefix(p.substr(0, 3));
    std::size_t i = 3;
    while (i < p.size()) {
        std::size_t end = i;
        while (end < p.size() && !is_separator(p[end])) ++end;
        const std::u16string_view name = p.substr(i, end - i);
        i = end + 1;
        if (name.empty()) continue;
        prefix.append(name);
        std::filesystem::path host;
        std::error_code ec;
        if (!nt::success(machine::map_path(prefix, host))) return false;
        const std::filesystem::file_status st = std::filesystem::symlink_status(host, ec);
        if (std::filesystem::is_symlink(st)) return true;
        if (!std::filesystem::exists(st)) return false;
        prefix += u'\\';
    }
    return false;
}

}  // namespace win
