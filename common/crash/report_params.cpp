// report_params.cpp: the report parameter set, its start-up values and the
// client hash from the product's registry key.
#include "common/crash/report_params.h"

#include <chrono>
#include <mutex>

#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/lang/language_tags.h"
#include "common/registry/winreg_key.h"
#include "common/sysinfo/os_info.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"
#include "common/url/url_text.h"
#include "platform/win32/crash/user_geo.h"
#include "platform/win32/registry/registry.h"

namespace cl {
namespace {

constexpr uint32_t key_all_access = 0xF003F;

// The values are written from several threads (a program's main thread and
// its work threads) while the crash handler may read them on any thread.
std::timed_mutex& params_lock()
{
    static std::timed_mutex lock;
    return lock;
}

}  // namespace

std::map<std::string, std::string>& report_params()
{
    static std::map<std::string, std::string> params;
    return params;
}

void report_param_set(std::string_view key, std::u16string_view value)
{
    if (key.empty())
        return;
    std::string escaped = url_escape(to_utf8(value));
    std::lock_guard<std::timed_mutex> guard(params_lock());
    report_params()[std::string(key)] = std::move(escaped);
}

void report_params_init(std::u16string_view registry_name, std::u16string_view product,
                        std::u16string_view version)
{
    report_param_set("prod", product);
    report_param_set("ver", version);
    os_info os;
    os_info_init(os);
    report_param_set("osver", format(u"%?.%02?.%04?", os.major, os.minor, os.build));
    report_param_set("arch", u"x64");
    report_param_set("geoid", format(u"%?", win::get_user_geo_id(win::geoclass_nation)));
    report_param_set("lang", language_table().current());
    client_hash record;
    record.key_path = brand_reg_path(registry_name);
    read_client_hash(record);
    if (!record.hash.empty())
        report_param_set("hash4", record.hash);
}

std::u16string report_params_query()
{
    // The crash handler asks too: when the thread that crashed held the lock
    // it never comes free, so after a second the values are read without it.
    std::unique_lock<std::timed_mutex> guard(params_lock(), std::chrono::seconds(1));
    std::u16string out;
    for (const auto& [key, value] : report_params()) {
        if (!out.empty())
            out += u'&';
        out += to_wide(key) + u"=" + to_wide(value);
    }
    return out;
}

bool read_client_hash(client_hash& record)
{
    record.hash.clear();
    winreg_key key;
    if (winreg_open(key, record.key_path.c_str(), win::hkey_local_machine, key_all_access)) {
        winreg_query_string(key, u"hash4", record.hash);
        winreg_close(key);
    }
    return !record.hash.empty();
}

}  // namespace cl
