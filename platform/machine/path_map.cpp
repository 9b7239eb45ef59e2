// path_map.cpp: Windows path to host path on the machine root.
#include "platform/machine/path_map.h"

#include <deque>
#include <string>
#include <vector>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace machine {
namespace {

// Links followed in one path before it is refused as a loop.
constexpr int max_links = 40;

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool starts_with_nocase(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && names_equal(s.substr(0, prefix.size()), prefix);
}

bool is_drive_folder(const std::string& name) { return name.size() == 1 && name[0] >= 'a' && name[0] <= 'z'; }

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

    // The walk below the root: every existing component is looked up on
    // the host, and a symbolic link met on the way (any component but the
    // last, which the caller opens without following links) is replaced by
    // its target, resolved the same way. A target that is absolute or leads
    // above the root is refused, so no path reaches outside the root.
    struct step {
        std::string host;          // a drive folder or a link target's name: exact
        std::u16string_view win;   // a name of the Windows path: matched without case
        bool from_windows;
    };
    std::deque<step> todo;
    todo.push_back({std::string(1, char(drive - u'A' + 'a')), {}, false});
    for (std::u16string_view name : names) todo.push_back({{}, name, true});

    std::vector<std::string> below;   // resolved components under the root
    bool matching = true;             // false once a component is missing
    int links = 0;
    std::string utf8;
    while (!todo.empty()) {
        step s = std::move(todo.front());
        todo.pop_front();
        if (s.from_windows) {
            if (!to_utf8(s.win, utf8)) return nt::status::object_name_invalid;
        } else {
            utf8 = std::move(s.host);
            if (utf8.empty() || utf8 == ".") continue;
            if (utf8 == "..") {
                if (below.empty()) return nt::status::access_denied;
                below.pop_back();
                continue;
            }
        }
        if (matching) {
            std::filesystem::path dir = root;
            for (const std::string& b : below) dir /= b;
            std::error_code ec;
            std::filesystem::file_status st = std::filesystem::symlink_status(dir / utf8, ec);
            if (!std::filesystem::exists(st) && s.from_windows) {
                std::string other = find_nocase(dir, s.win);
                if (!other.empty()) {
                    utf8 = std::move(other);
                    st = std::filesystem::symlink_status(dir / utf8, ec);
                }
            }
            if (!std::filesystem::exists(st)) {
                matching = false;
            } else if (std::filesystem::is_symlink(st) && !todo.empty()) {
                if (++links > max_links) return nt::status::access_denied;
                std::filesystem::path target = std::filesystem::read_symlink(dir / utf8, ec);
                if (ec || target.empty() || target.is_absolute()) return nt::status::access_denied;
                std::vector<std::string> parts;
                for (const std::filesystem::path& part : target) parts.push_back(part.string());
                for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front({std::move(*it), {}, false});
                continue;
            }
        }
        // At the root's level only drive folders are reached: the root's own
        // folders beside them (the registry, the security folder with the
        // machine key, the named objects) by no Windows path, not even by a
        // link that climbs up from a drive.
        if (below.empty() && !is_drive_folder(utf8)) return nt::status::access_denied;
        below.push_back(std::move(utf8));
    }
    std::filesystem::path host = root;
    for (const std::string& b : below) host /= b;
    out = std::move(host);
    return nt::status::success;
}

nt::status map_path(std::u16string_view path, std::filesystem::path& out)
{
    return map_path(root_path(), path, out);
}

}  // namespace machine
