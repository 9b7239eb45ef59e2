// driver_store_cleanup.cpp: the product's old catalogs and INF files. The
// catalogs keep their member names in UTF-16LE, so they are sought as those
// bytes; the INF files are read as text of any encoding.
#include "installer/tasks/driver_store_cleanup.h"

#include "common/dll/dll_cache.h"
#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "dll/install/inf_dir.h"
#include "installer/main/breadcrumbs.h"
#include "installer/tasks/file_utils.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

namespace {

// The name's bytes as the catalog stores them: UTF-16LE.
std::string utf16le_bytes(std::u16string_view name)
{
    std::string out;
    for (char16_t c : name) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

}  // namespace

std::u16string catroot_dir()
{
    return cl::system_dir() + u"CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\";
}

void cleanup_catroot()
{
    crash_mark_func("cleanup_catroot");
    std::vector<std::string> names;
    for (const char16_t* name : {u"korvalune.sys", u"korvalune.dll", u"varo.inf", u"varo_m.inf"})
        names.push_back(utf16le_bytes(name));
    delete_oem_catalogs(names);
}

void delete_oem_catalogs(const std::vector<std::string>& strings)
{
    const std::u16string dir = catroot_dir();
    std::vector<std::u16string> catalogs;
    cl::find_files(catalogs, dir + u"OEM*.CAT", [](const win::win32_find_data&) { return true; });
    for (const std::u16string& name : catalogs) {
        const std::u16string path = dir + name;
        if (!file_contains(path, strings)) continue;
        if (!win::delete_file_w(path.c_str()))
            cl::trace_format(&cl::msg_tracer, "Error deleting file %?: %?\n", path,
                             cl::system_error_text(win::get_last_error()));
    }
}

void cleanup_inf_directory()
{
    crash_mark_func("cleanup_inf_directory");
    cleanup_inf_files(u"oem*.inf", {velkond::former_provider_name, u"korvalune"}, true);
    cleanup_inf_files(u"oem*.inf", {velkond::present_provider_name, u"korvalune"}, true);
}

void cleanup_inf_files(std::u16string_view pattern, const std::vector<std::u16string>& words, bool with_pnf)
{
    velkond::oem_inf_cleanup_scan(pattern, words, with_pnf);
}

}  // namespace setup
