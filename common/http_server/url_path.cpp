// url_path.cpp: decoding of request paths and validation of the local paths
// that the embedded HTTP server would open.
#include "common/http_server/url_path.h"

#if !KORVALUNE_KERNEL
#include <string_view>

#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/text/utf8.h"
#include "common/url/url_text.h"
#include "platform/win32/file/file.h"
#include "platform/win32/path/path_names.h"

namespace cl {

namespace {

// Characters that a Windows file name cannot hold or that name a stream.
bool is_forbidden(char16_t c)
{
    return c < 0x20 || std::u16string_view(u"<>\"|?*:").find(c) != std::u16string_view::npos;
}

// One pass of parent resolution: true when something changed, false when
// nothing was left to do; refused is set for a climb above the start.
bool resolve_parents(std::u16string& path, bool& refused)
{
    std::size_t from = 0;
    while (true) {
        const std::size_t pos = path.find(u"..\\", from);
        if (pos == std::u16string::npos) return false;
        if (pos == 0 || pos == 1) {
            refused = true;
            return false;
        }
        if (path[pos - 1] != u'\\') {
            from = pos + 1;   // the dots end a longer name
            continue;
        }
        const std::size_t start = path.rfind(u'\\', pos - 2) + 1;
        path.erase(start, pos + 3 - start);
        return true;
    }
}

bool equal_nocase(const std::u16string& a, const char16_t* b, std::size_t b_length)
{
    return a.size() == b_length && wcsnicmp_len(a.data(), a.size(), b, b_length) == 0;
}

bool is_device_part(std::u16string_view part)
{
    static constexpr std::u16string_view devices[] = {
        u"con", u"prn", u"aux", u"nul", u"com1", u"com2", u"com3", u"com4", u"com5", u"com6",
        u"com7", u"com8", u"com9", u"lpt1", u"lpt2", u"lpt3", u"lpt4", u"lpt5", u"lpt6", u"lpt7",
        u"lpt8", u"lpt9"};
    for (std::u16string_view d : devices) {
        if (part.size() == d.size() && wcsnicmp_len(part.data(), part.size(), d.data(), d.size()) == 0) return true;
        if (part.size() > d.size() && part[d.size()] == u'.' &&
            wcsnicmp_len(part.data(), d.size(), d.data(), d.size()) == 0)
            return true;
    }
    return part.size() == 6 && wcsnicmp_len(part.data(), 6, u"clock$", 6) == 0;
}

}  // namespace

std::u16string decode_url_path(const std::string& path)
{
    std::u16string out;
    std::string in = path;
    if (!utf8_decode(out, in) || !in.empty()) return std::u16string();
    if (out.empty()) return std::u16string();
    for (char16_t& c : out) {
        if (is_forbidden(c)) return std::u16string();
        if (c == u'/') c = u'\\';
    }
    if (out[0] != u'\\') return std::u16string();
    while (true) {
        const std::u16string before = out;
        replace_all_w(out, u"\\\\", u"\\");
        replace_all_w(out, u"\\.\\", u"\\");
        bool refused = false;
        resolve_parents(out, refused);
        if (refused) return std::u16string();
        if (out == before) break;
    }
    return out;
}

bool validate_local_path(const std::u16string& path)
{
    constexpr std::size_t max_path = 260;
    if (path.size() < 3 || path.size() > max_path) return false;
    const char16_t d = path[0];
    if (!((d >= u'a' && d <= u'z') || (d >= u'A' && d <= u'Z')) || path[1] != u':' || path[2] != u'\\')
        return false;
    for (std::size_t i = 2; i < path.size(); ++i)
        if (is_forbidden(path[i])) return false;
    if (path.find(u"\\..\\") != std::u16string::npos) return false;
    for (std::u16string_view part : split_path_parts(path))
        if (is_device_part(part)) return false;

    char16_t buffer[max_path + 1];
    uint32_t n = win::get_full_path_name_w(path.c_str(), max_path + 1, buffer, nullptr);
    if (n == 0 || n > max_path || !equal_nocase(path, buffer, n)) return false;
    n = win::get_long_path_name_w(path.c_str(), buffer, max_path + 1);
    if (n != 0 && (n > max_path || !equal_nocase(path, buffer, n))) return false;

    // A link could lead anywhere in the machine root: none is followed.
    const uint32_t attributes = win::get_path_attributes_w(path.c_str());
    if (attributes != win::invalid_file_attributes &&
        (attributes & (win::file_attribute_device | win::file_attribute_reparse_point)))
        return false;
    return !win::path_has_link_w(path.c_str());
}

}  // namespace cl
#endif
