// path.cpp: splitting and joining Windows path names.
#include "common/strutil/path.h"

namespace cl {

namespace {

// Splits path names purely as text, without asking the file system whether anything exists. The
// splitting functions, apart from path_remove_last, rest on one position, the start of the last
// name, so directory and name always join back to the original path. The extension is looked for
// only within that last name. The trailing-backslash functions work separately and keep the forms
// in which the last '\' marks a root.
constexpr std::u16string_view separators = u"\\:";

// Position after the last '\' or ':' (0 when there is none).
size_t name_start(std::u16string_view path)
{
    size_t pos = path.find_last_of(separators);
    return pos == std::u16string_view::npos ? 0 : pos + 1;
}

// Position of the extension's '.', or npos.
size_t ext_dot(std::u16string_view path)
{
    size_t dot = path.rfind(u'.');
    // In "a.b\c" the dot is at 1 but the name starts at 4, so the dot belongs to a directory and
    // there is no extension.
    return dot != std::u16string_view::npos && dot >= name_start(path) ? dot
                                                                        : std::u16string_view::npos;
}

bool is_ascii_letter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

std::u16string path_ext(std::u16string_view path)
{
    size_t dot = ext_dot(path);
    return dot == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(dot + 1));
}

std::u16string path_file_name(std::u16string_view path)
{
    return std::u16string(path.substr(name_start(path)));
}

std::u16string path_dir(std::u16string_view path)
{
    return std::u16string(path.substr(0, name_start(path)));
}

void split_path(std::u16string_view path, std::u16string& dir, std::u16string& name)
{
    size_t start = name_start(path);
    dir.assign(path.substr(0, start));
    name.assign(path.substr(start));
}

void split_path_ext(std::u16string_view path, std::u16string& stem, std::u16string& ext)
{
    size_t dot = ext_dot(path);
    // With the cut at the end, the stem takes the whole path and ext becomes empty.
    if (dot == std::u16string_view::npos)
        dot = path.size();
    stem.assign(path.substr(0, dot));
    ext.assign(path.substr(dot));
}

void path_remove_last(std::u16string& path)
{
    // A '\' wins even when a ':' follows it: "C:\dir\file:stream" is cut to "C:\dir\", where
    // path_dir would keep "file:".
    size_t pos = path.rfind(u'\\');
    if (pos == std::u16string::npos)
        pos = path.rfind(u':');
    path.resize(pos == std::u16string::npos ? 0 : pos + 1);
}

void strip_directory_w(std::u16string& path) { path.erase(0, name_start(path)); }

void add_backslash(std::u16string& path)
{
    if (!path.empty() && path.back() != u'\\')
        path += u'\\';
}

std::u16string with_backslash(std::u16string_view path)
{
    std::u16string r(path);
    add_backslash(r);
    return r;
}

std::u16string without_backslash(std::u16string_view path)
{
    size_t n = path.size();
    if (n == 0 || path[n - 1] != u'\\')
        return std::u16string(path);
    // "C:" without its '\' would mean the current directory of that drive, not its root.
    if (n > 2 && path[n - 2] == u':')
        return std::u16string(path);   // a drive root
    if (n > 5 && path[0] == u'\\' && path[1] == u'\\') {
        size_t server_end = path.find(u'\\', 2);
        size_t share_end = server_end == std::u16string_view::npos ? server_end
                                                                   : path.find(u'\\', server_end + 1);
        // In "\\server\share\" the share ends at 14, which is n - 1, so the '\' stays; with "dir\"
        // after it, the last '\' goes.
        if (share_end == std::u16string_view::npos || share_end == n - 1)
            return std::u16string(path);   // a server or share root
    }
    return std::u16string(path.substr(0, n - 1));
}

bool is_relative_path(std::u16string_view path)
{
    if (path.empty() || path[0] == u'\\')
        return false;
    return !(path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == u':');
}

}  // namespace cl
