// path_map.cpp: Windows path to host path on the machine root.
#include "platform/machine/path_map.h"

#include <string>
#include <vector>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace machine {
namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool starts_with_nocase(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && names_equal(s.substr(0, prefix.size()), prefix);
}

bool valid_name(std::u16string_view name)
{
    if (name.size() > 255) return false;
    for (char16_t c : name)
        if (c < 0x20 || std::u16string_view(u"<>:\"|?*").find(c) != std::u16string_view::npos)
            return false;
    return true;
}

// The entry of `dir` whose name equals `name` but for case; the first in
// name order when several do. Empty when there is none.
std::string find_nocase(const std::filesystem::path& dir, std::u16string_view name)
{
    std::error_code ec;
    std::string best;
    std::u16string wide;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string host = it->path().filename().string();
        if (to_utf16(host, wide) && names_equal(wide, name) && (best.empty() || host < best))
            best = std::move(host);
    }
    return best;
}

}  // namespace

nt::status map_path(const std::filesystem::path& root, std::u16string_view path, std::filesystem::path& out)
{
    if (path.empty()) return nt::status::object_name_invalid;
    for (std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\", u"\\\\?\\"}) {
        if (starts_with_nocase(path, prefix)) {
            path.remove_prefix(prefix.size());
            break;
        }
    }
    char16_t drive = path.empty() ? 0 : fold_char(path[0]);
    if (drive < u'A' || drive > u'Z' || path.size() < 2 || path[1] != u':' ||
        (path.size() > 2 && !is_separator(path[2])))
        return nt::status::object_path_syntax_bad;
    path.remove_prefix(2);

    std::vector<std::u16string_view> names;
    while (!path.empty()) {
        size_t end = 0;
        while (end < path.size() && !is_separator(path[end])) ++end;
        std::u16string_view name = path.substr(0, end);
        path.remove_prefix(end < path.size() ? end + 1 : end);
        if (!valid_name(name)) return nt::status::object_name_invalid;
        if (name.empty() || name == u".") continue;
        if (name == u"..") {
            if (names.empty()) return nt::status::access_denied;
            names.pop_back();
            continue;
        }
        names.push_back(name);
    }

    std::filesystem::path host = root / std::string(1, char(drive - u'A' + 'a'));
    bool matching = true;   // false once a component is missing
    std::string utf8;
    for (std::u16string_view name : names) {
        if (!to_utf8(name, utf8)) return nt::status::object_name_invalid;
        if (matching) {
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::symlink_status(host / utf8, ec))) {
                std::string other = find_nocase(host, name);
                if (other.empty()) matching = false;
                else utf8 = std::move(other);
            }
        }
        host /= utf8;
    }
    out = std::move(host);
    return nt::status::success;
}

nt::status map_path(std::u16string_view path, std::filesystem::path& out)
{
    return map_path(root_path(), path, out);
}

}  // namespace machine
