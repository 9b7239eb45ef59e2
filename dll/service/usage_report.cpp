// usage_report.cpp: the usage report's query and its job.
#include "dll/service/usage_report.h"

#include "common/crash/report_params.h"
#include "common/format/format.h"
#include "common/http_client/http_request.h"
#include "common/sysinfo/os_info.h"
#include "common/text/number_scan.h"
#include "common/text/utf8.h"
#include "common/timer/global_timers.h"
#include "common/url/url_text.h"
#include "dll/service/driver_link.h"
#include "dll/service/service_globals.h"
#include "dll/service/upnp_gateway.h"
#include "dll/service/web_service.h"
#include "platform/win32/crash/user_geo.h"
#include "platform/win32/sysinfo/power_status.h"

namespace velkond {

namespace {

// Collects usage figures from the driver, the operating system and global.ini, turns them into one
// path with a query, and sends that as a request. The job fills a usage_figures, the query builder
// adds the values it reads from the ini itself, and the virtual Wi-Fi mark moves forward after an
// accepted reply. The job leaves before any request when the driver does not handle the command or
// the client hash cannot be read.
constexpr char16_t all_section[] = u"All";

std::u16string escaped(std::u16string_view value) { return cl::from_utf8(cl::url_escape(cl::to_utf8(value))); }

uint32_t ini_uint(cl::cached_ini& ini, std::u16string_view section, std::u16string_view key)
{
    std::u16string v;
    return ini.get_string(section, key, v) ? cl::str_to_uint(v, false) : 0;
}

// "&name=1" when the flag's key exists and holds a non-zero number, "&name=0"
// when it holds anything else, nothing when it is missing.
void append_flag(std::u16string& q, cl::cached_ini& ini, std::u16string_view key, std::u16string_view name)
{
    std::u16string v;
    if (ini.get_string(all_section, key, v))
        q += cl::format(u"&%?=%?", name, cl::str_to_uint(v, false) != 0 ? 1 : 0);
}

bool has_system_battery()
{
    win::system_power_status s;
    // A failed status call and an unknown battery state count as no battery, so the laptop figure
    // is 1 just for a battery that is really reported.
    return win::get_system_power_status(&s) && s.battery_flag != win::battery_flag_no_battery &&
           s.battery_flag != win::battery_flag_unknown;
}

}  // namespace

web_service_config& web_service()
{
    static web_service_config config;
    return config;
}

void get_vwifi_usage(cl::cached_ini& ini, vwifi_usage& record)
{
    {
        // The inner scope drops the lock before the reads below, which go through get_string
        // without a guard.
        cl::mutex_auto guard(&ini.lock);
        ini.reload(guard);
    }
    record.use = ini_uint(ini, record.section, u"virtual_wifi_use");
    record.last = ini_uint(ini, record.section, u"virtual_wifi_use_last");
    // Both counters are unsigned, so use 3 with last 10 would make the difference in the query
    // 4294967289. The clamp makes it 0.
    if (record.last > record.use)
        record.last = record.use;
}

void set_vwifi_use_last(cl::cached_ini& ini, const vwifi_usage& record)
{
    // Stores the count that was sent, not a fresh reading. If 12 was reported and the counter has
    // since reached 13, the next report still shows a growth of 1.
    ini.put_string(record.section, u"virtual_wifi_use_last", cl::format(u"%?", record.use), false);
    cl::mutex_auto guard(&ini.lock);
    ini.write_back(guard);
}

std::u16string usage_report_query(const usage_figures& f, cl::cached_ini& ini)
{
    std::u16string q = u"/usage_report.txt?product=Korvalune";
    q += cl::format(u"&geoid=%?&tablet=%?&laptop=%?", f.geoid, f.tablet ? 1 : 0, f.laptop ? 1 : 0);
    // Appended unescaped, because escaping would turn the fragment's own "&" and "=" into data.
    q += u"&" + f.usage_text;
    // With use 12 and last 9 this gives "&vwifi=12&vwifid=3".
    q += cl::format(u"&vwifi=%?&vwifid=%?", f.vwifi.use, f.vwifi.use - f.vwifi.last);
    q += f.upnp_figures;
    std::u16string v;
    if (ini.get_string(all_section, u"last_skin_name", v)) {
        // A skin called "Dark Blue" reaches the escaping as "Dark_Blue".
        for (char16_t& c : v)
            if (c == u' ')
                c = u'_';
        q += u"&skin=" + escaped(v);
    }
    if (ini.get_string(all_section, u"last_add_msg", v))
        q += u"&add_msg=" + escaped(v);
    append_flag(q, ini, u"last_autohide", u"autohide");
    append_flag(q, ini, u"last_winopen", u"winopen");
    append_flag(q, ini, u"last_fullscreen", u"fullscreen");
    q += cl::format(u"&msg_in=%?&msg_out=%?&srvdumps=%?", ini_uint(ini, all_section, u"msg_in_cnt"),
                    ini_uint(ini, all_section, u"msg_out_cnt"), ini_uint(ini, all_section, u"service_dump_count"));
    const int32_t meta = ini.get_string(u"param", u"send_usage_metadata", v) ? cl::str_to_int(v, false) : 0;
    q += cl::format(u"&meta_dump=%?&agent=", meta) + escaped(cl::format(u"%? v%? service", product_word, u"13.10.3004"));
    return q;
}

void usage_report_job()
{
    usage_figures f;
    f.usage_text = driver_command(u"@usage_string");
    // Compares the first 18 characters, so a longer reply with this beginning also ends the job.
    // An empty reply does not match.
    if (f.usage_text.compare(0, 18, u"unhandled command.") == 0)
        return;
    cl::client_hash hash;
    hash.key_path = u"Software\\Tumo\\Korvalune";
    if (!cl::read_client_hash(hash))
        return;
    service_globals& g = globals();
    f.geoid = win::get_user_geo_id(win::geoclass_nation);
    cl::os_info os;
    cl::os_info_init(os);
    f.tablet = os.tablet;
    f.laptop = has_system_battery();
    get_vwifi_usage(g.global_ini, f.vwifi);
    f.upnp_figures = upnp_usage_figures();
    cl::http_request request;
    request.bounds.cancel = &g.network_stop;
    const int32_t status = request.execute(web_service().report_base + usage_report_query(f, g.global_ini));
    // The cast turns a negative status into a huge number: -1 becomes 4294967295 and fails the
    // test. After a failure the old mark stays, and the next report covers the same growth again.
    if (uint32_t(status) < 400)
        set_vwifi_use_last(g.global_ini, f.vwifi);
}

void arm_usage_report_job()
{
    service_globals& g = globals();
    cl::add_timer(&cl::slow_timer, &g.usage_report_job, usage_report_job, g.usage_event, 0, true);
}

}  // namespace velkond
