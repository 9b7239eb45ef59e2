// inf_folder.cpp: the tidying of the INF directory; the SetupAPI readers
// are bound by name at each use.
#include "dll/install/inf_folder.h"

#include <cstdio>

#include "common/dll/dll_cache.h"
#include "common/file/files.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"

namespace velkond {

namespace {

// Deletes INF files by one of three tests: zero size, words in their text, or the hardware id of
// their first device. For the id test, inf_manufacturer_list fetches the file names from SetupAPI,
// inf_open_manufacturer reads each one's id through inf_get_string_field, and remove_inf_files
// deletes the matches. A SetupAPI function that cannot be bound makes its reader return false.
constexpr char16_t setupapi_dll[] = u"SETUPAPI.DLL";

}  // namespace

void delete_empty_inf_files()
{
    const std::u16string dir = get_device_path(false);
    std::vector<std::u16string> names;
    // Both halves of the size must be zero: a file of exactly 4 GiB has a low half of 0 and a high
    // half of 1.
    auto empty_file = [](const win::win32_find_data& d) {
        return !(d.file_attributes & win::file_attribute_directory) && d.file_size_low == 0 && d.file_size_high == 0;
    };
    cl::find_files(names, dir + u"OEM*.INF", empty_file);
    cl::find_files(names, dir + u"OEM*.PNF", empty_file);
    for (const std::u16string& name : names)
        win::delete_file_w((dir + name).c_str());
}

void oem_inf_cleanup(const std::vector<std::u16string>& match)
{
    // The empty list matches every .pnf, so the companions are gone before the second scan, which
    // can leave with_pnf off.
    oem_inf_cleanup_scan(u"*.pnf", {});
    oem_inf_cleanup_scan(u"oem*.inf", match);
}

void remove_inf_files(std::u16string_view hardware_id)
{
    std::vector<std::u16string> names;
    // The answer can be ignored: a failure leaves names empty and nothing is deleted.
    inf_manufacturer_list(hardware_id, names);
    const std::u16string dir = get_device_path(false);
    for (const std::u16string& name : names) {
        // Names come from the folder's own listing: a bare name stays inside it.
        if (!win::bare_file_name(name))
            continue;
        std::u16string path = dir + name;
        cl::trace_format(&cl::msg_tracer, "Removing %?\n", path);
        win::delete_file_w(path.c_str());
        // "oem12.inf" also takes "oem12.pnf" along; the size test keeps the substr offset from
        // wrapping below zero.
        if (path.size() >= 4 && win::same_text_nocase(std::u16string_view(path).substr(path.size() - 4), u".inf")) {
            path.replace(path.size() - 4, 4, u".pnf");
            cl::trace_format(&cl::msg_tracer, "Removing %?\n", path);
            win::delete_file_w(path.c_str());
        }
    }
}

bool guarded_get_inf_file_list(const char16_t* directory, uint32_t style, char16_t* buffer, uint32_t size,
                               uint32_t* required)
{
    cl::dll_func list(setupapi_dll, "SetupGetInfFileListW");
    if (!list)
        return false;
    return list.as<decltype(win::setup_get_inf_file_list_w)>()(directory, style, buffer, size, required);
}

bool inf_manufacturer_list(std::u16string_view hardware_id, std::vector<std::u16string>& names)
{
    names.clear();
    uint32_t required = 0;
    // The first call only asks for the length. The 128 spare characters leave room for files added
    // before the second call; if more is needed, that call fails.
    if (!guarded_get_inf_file_list(nullptr, win::inf_style_win4, nullptr, 0, &required))
        return false;
    std::u16string buffer(required + 128, u'\0');
    if (!guarded_get_inf_file_list(nullptr, win::inf_style_win4, buffer.data(), uint32_t(buffer.size()), &required))
        return false;
    // The names lie end to end, closed by an empty one: with "a.inf\0b.inf\0\0", at goes 0, 6, 12
    // and stops there.
    for (size_t at = 0; at < buffer.size() && buffer[at] != 0;) {
        const std::u16string name(buffer.c_str() + at);
        at += name.size() + 1;
        std::u16string id;
        if (inf_open_manufacturer(name, id) && win::same_text_nocase(id, hardware_id))
            names.push_back(name);
    }
    return true;
}

bool inf_get_string_field(win::hinf inf, const char16_t* section, const char16_t* key, uint32_t index,
                          std::u16string& out)
{
    cl::dll_func find(setupapi_dll, "SetupFindFirstLineW");
    cl::dll_func field(setupapi_dll, "SetupGetStringFieldW");
    if (!find || !field)
        return false;
    win::inf_context ctx;
    uint32_t required = 0;
    if (!find.as<decltype(win::setup_find_first_line_w)>()(inf, section, key, &ctx) ||
        !field.as<decltype(win::setup_get_string_field_w)>()(&ctx, index, nullptr, 0, &required))
        return false;
    std::u16string value(required + 1, u'\0');
    if (!field.as<decltype(win::setup_get_string_field_w)>()(&ctx, index, value.data(), required + 1, &required))
        return false;
    // SetupAPI counts the terminator in required, so it is stripped here; left in, it would spoil
    // later comparisons.
    value.resize(required);
    while (!value.empty() && value.back() == 0)
        value.pop_back();
    out = value;
    return true;
}

bool inf_open_manufacturer(std::u16string_view inf_name, std::u16string& hardware_id)
{
    cl::dll_func open(setupapi_dll, "SetupOpenInfFileW");
    cl::dll_func close(setupapi_dll, "SetupCloseInfFile");
    if (!open || !close)
        return false;
    win::hinf inf = open.as<decltype(win::setup_open_inf_file_w)>()(std::u16string(inf_name).c_str(), nullptr,
                                                                    win::inf_style_win4, nullptr);
    if (inf == win::invalid_hinf)
        return false;
    std::u16string models;
    // Two hops: "%Mfg% = Models" gives field 1, "Models"; the first line of [Models], "%Dev% =
    // Install, some_id", gives field 2, "some_id". Field 0 would be the key.
    bool ok = inf_get_string_field(inf, u"Manufacturer", nullptr, 1, models);
    if (ok)
        ok = inf_get_string_field(inf, models.c_str(), nullptr, 2, hardware_id);
    close.as<decltype(win::setup_close_inf_file)>()(inf);
    return ok;
}

}  // namespace velkond
