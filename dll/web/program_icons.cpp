// program_icons.cpp: program icons for the connection and usage pages: the
// icon of the program's file, its colour bitmap copied as a 32-bit section
// and written as PNG. Successes are cached per name and size; misses are
// not, so a program that starts later is found on a later request.
#include "dll/web/program_icons.h"

#include <cstring>
#include <map>
#include <mutex>

#include "common/digest/png.h"
#include "common/file/files.h"
#include "common/file/mem_file.h"
#include "common/strutil/compare.h"
#include "dll/web/web_server.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/shell_icons.h"
#include "platform/win32/sysinfo/process_snapshot.h"
#include "platform/win32/sysinfo/toolhelp_modules.h"

namespace web {

namespace {

constexpr uint64_t max_default_icon_bytes = 134217728;

struct name_less {
    bool operator()(const std::u16string& a, const std::u16string& b) const
    {
        return cl::wcsnicmp_len(a.data(), a.size(), b.data(), b.size()) < 0;
    }
};
using icon_png_cache = std::map<std::u16string, std::string, name_less>;

struct icon_state {
    std::mutex lock;   // held for the whole of get_exe_icon
    icon_png_cache large, small;
    std::string default_large, default_small;   // default_program_icon
};

icon_state& icons()
{
    // Never emptied while the library is loaded.
    static icon_state* s = new icon_state;
    return *s;
}

// Closes a tool-help snapshot on every way out.
class snapshot_guard {
public:
    explicit snapshot_guard(win::handle h) : h(h) {}
    ~snapshot_guard()
    {
        if (h != win::invalid_handle_value) win::close_handle(h);
    }
    snapshot_guard(const snapshot_guard&) = delete;
    snapshot_guard& operator=(const snapshot_guard&) = delete;
    win::handle get() const { return h; }

private:
    win::handle h;
};

// The extracted icons, the icon information's two bitmaps and the copy,
// freed on every way out of the encoding.
struct icon_resources {
    gui::hicon large = nullptr, small = nullptr;
    gui::icon_info_ex info{};
    void* copy = nullptr;
    void* mask_copy = nullptr;
    ~icon_resources()
    {
        if (large) gui::destroy_icon(large);
        if (small) gui::destroy_icon(small);
        if (info.mask) gui::delete_object(info.mask);
        if (info.color) gui::delete_object(info.color);
        if (copy) gui::delete_object(copy);
        if (mask_copy) gui::delete_object(mask_copy);
    }
};

// A colour bitmap without any alpha comes from an icon that keeps its
// transparency in the mask alone; written as it is, the picture would be
// wholly transparent. Such pixels take their alpha from the mask.
void alpha_from_mask(uint32_t* pixels, uint32_t width, uint32_t height, void* mask_copy)
{
    for (size_t i = 0, n = size_t(width) * height; i < n; ++i)
        if (pixels[i] >> 24) return;
    gui::bitmap mask{};
    if (!mask_copy || gui::get_object_w(mask_copy, sizeof mask, &mask) == 0 || !mask.bits ||
        mask.bits_pixel != 1 || uint32_t(mask.width) != width || uint32_t(mask.height) != height)
        return;
    const auto* rows = static_cast<const uint8_t*>(mask.bits);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const bool transparent = (rows[size_t(mask.width_bytes) * y + x / 8] >> (7 - x % 8)) & 1;
            if (!transparent) pixels[size_t(width) * y + x] |= 0xFF000000u;
        }
}

// Steps 7 to 10: the icon of the file at path as PNG; false leaves body alone.
bool encode_file_icon(const std::u16string& path, bool small, std::string& body)
{
    icon_resources r;
    gui::extract_icon_ex_w(path, 0, &r.large, &r.small, 1);
    if (!r.large) return false;
    r.info.size = sizeof r.info;
    if (!gui::get_icon_info_ex_w(small ? r.small : r.large, &r.info)) return false;
    r.copy = gui::copy_image(r.info.color, gui::image_bitmap, 0, 0, gui::lr_createdibsection);
    if (!r.copy) return false;
    gui::bitmap bm{};
    if (gui::get_object_w(r.copy, sizeof bm, &bm) == 0) return false;
    if (bm.width == 0 || bm.height == 0 || bm.bits_pixel != 32 || !bm.bits) return false;
    auto* pixels = static_cast<uint32_t*>(bm.bits);
    r.mask_copy = gui::copy_image(r.info.mask, gui::image_bitmap, 0, 0, gui::lr_createdibsection);
    alpha_from_mask(pixels, uint32_t(bm.width), uint32_t(bm.height), r.mask_copy);
    std::string png;
    cl::mem_file file(png);
    cl::png_writer writer;
    if (!cl::png_encode(writer, file, pixels, uint32_t(bm.width), -bm.height, false)) return false;
    body = std::move(png);
    return true;
}

}  // namespace

std::u16string get_exe_path_module_scan(uint32_t process_id, const std::u16string& name)
{
    const snapshot_guard snapshot(win::create_toolhelp32_snapshot(win::th32cs_snapmodule, process_id));
    if (snapshot.get() == win::invalid_handle_value) return {};
    win::module_entry32w entry{};
    entry.size = sizeof entry;
    for (bool more = win::module32_first_w(snapshot.get(), &entry); more;
         more = win::module32_next_w(snapshot.get(), &entry)) {
        if (entry.size != sizeof entry) continue;
        const size_t length = std::char_traits<char16_t>::length(entry.module_name);
        if (length == name.size() && cl::wcsnicmp_len(entry.module_name, length, name.data(), name.size()) == 0)
            return entry.exe_path;
    }
    return {};
}

std::u16string get_exe_path(const std::u16string& name)
{
    const snapshot_guard snapshot(win::create_toolhelp32_snapshot(win::th32cs_snapprocess, 0));
    if (snapshot.get() == win::invalid_handle_value) return {};
    win::process_entry32w entry{};
    entry.size = sizeof entry;
    for (bool more = win::process32_first_w(snapshot.get(), &entry); more;
         more = win::process32_next_w(snapshot.get(), &entry)) {
        if (entry.size != sizeof entry) continue;
        std::u16string path = get_exe_path_module_scan(entry.process_id, name);
        if (!path.empty()) return path;
    }
    return {};
}

void get_exe_icon(const std::u16string& name, bool small, std::string& content_type, std::string& body)
{
    content_type = "image/png";
    icon_state& s = icons();
    std::lock_guard<std::mutex> guard(s.lock);
    const std::u16string images = globals().data_dir + u"pub\\images\\";
    if (s.default_large.empty()) cl::read_file(images + u"program_icon.png", s.default_large, max_default_icon_bytes);
    if (s.default_small.empty())
        cl::read_file(images + u"program_icon_sm.png", s.default_small, max_default_icon_bytes);
    body = small ? s.default_small : s.default_large;
    if (name.empty()) return;
    icon_png_cache& cache = small ? s.small : s.large;
    if (auto it = cache.find(name); it != cache.end()) {
        body = it->second;
        return;
    }
    const std::u16string path = get_exe_path(name);
    if (path.empty()) return;
    if (encode_file_icon(path, small, body)) cache.emplace(name, body);
}

}  // namespace web
