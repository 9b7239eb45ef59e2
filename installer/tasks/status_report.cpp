// status_report.cpp: the status report's URL from the system's description
// and the caller's outcome, sent fire-and-forget: neither its answer nor its
// failure reaches the caller.
#include "installer/tasks/status_report.h"

#include <vector>

#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/http_client/http_request.h"
#include "common/ini/ini_file.h"
#include "common/lang/language_tags.h"
#include "common/sysinfo/os_info.h"
#include "common/text/number_scan.h"
#include "common/text/utf8.h"
#include "common/trace/tracer.h"
#include "common/url/url_text.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/existing_install.h"
#include "installer/tasks/machine_hash.h"
#include "installer/tasks/system_texts.h"
#include "platform/net/dns_query.h"
#include "platform/win32/crash/user_geo.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sysinfo/power_status.h"

namespace setup {

namespace {

// Builds one URL that tells how an installation or uninstallation ended and hands it to the HTTP
// layer. The two short report functions fix some arguments of do_report_installation_status, which
// can wait for the network first, then gathers the system's facts and appends the optional
// parameters. The host and the report's inputs live in function-local statics handed out by
// reference, so they have to be set before a report reads them. The network wait looks up the same
// host that the request goes to.
constexpr int32_t dns_no_servers = 9852;   // DNS_ERROR_NO_DNS_SERVERS
constexpr uint32_t network_wait_ms = 15000;

void trace(const std::string& line) { cl::trace_write(&cl::msg_tracer, line); }

// A failed query, no battery and an unknown battery state all give false, so the report then says
// laptop=0.
bool has_system_battery()
{
    win::system_power_status status;
    return win::get_system_power_status(&status) && status.battery_flag != win::battery_flag_no_battery &&
           status.battery_flag != win::battery_flag_unknown;
}

// Crash dumps the tray program has seen: [seen_dumps] count of global.ini.
uint32_t seen_dump_count()
{
    cl::ini_file ini;
    ini.set_file(cl::program_data_dir(settings().registry_product) + u"global.ini", false);
    std::u16string count;
    // Without the entry the report says bscount=0.
    if (!ini.get_string(u"seen_dumps", u"count", count)) return 0;
    return cl::str_to_uint(count, false);
}

std::string encoded(std::u16string_view text)
{
    // The text becomes UTF-8 first because url_encode works on bytes: U+00E9 goes out as %c3%a9.
    return url_encode(cl::to_utf8(text));
}

}  // namespace

const char* report_status_word(int32_t code)
{
    // The code is the index, so the order has to match report_status in the header: 5 gives
    // COPYING_FILES, while -1 and 12 are out of range and give an empty word.
    static const char* const words[] = {"OK",
                                        "STOPPING_DAEMON",
                                        "STOPPING_W32DAEMON",
                                        "UPDATE_UNINSTALL",
                                        "CREATE_INST_DIR",
                                        "COPYING_FILES",
                                        "INSTALLING_DRIVER",
                                        "STARTING_DAEMON",
                                        "UNINSTALLING_DRIVER",
                                        "INITIALIZING",
                                        "INSTALLING_SERVICE",
                                        "UNINSTALLING_SERVICE"};
    return code >= 0 && size_t(code) < std::size(words) ? words[code] : "";
}

status_report_config& status_report_service()
{
    static status_report_config config;
    return config;
}

status_report_state& status_report_inputs()
{
    static status_report_state state;
    return state;
}

std::string url_encode(std::string_view text)
{
    return cl::url_escape(text);
}

void do_report_installation_status(int32_t code, uint32_t last_error, std::u16string_view description,
                                   std::string_view progress, int32_t metadata_choice, bool install)
{
    crash_mark_func("do_report_installation_status");
    const status_report_state& inputs = status_report_inputs();
    // The wait has no result: the report is sent even when the network did not come up in time.
    if (inputs.wait_for_network) wait_until_network_up(network_wait_ms);
    const install_settings& s = settings();
    const char* word = report_status_word(code);
    const int32_t geoid = win::get_user_geo_id(win::geoclass_nation);
    const uint32_t dumps = seen_dump_count();
    const cl::os_info& os = cl::os_record();

    // The arguments fill the places strictly in order, so a new parameter needs its argument at
    // the same position. Version 10.0 build 19045 gives osver=10.00.19045. The last place follows
    // the bscount number directly, with no separator put in here.
    std::string url = cl::format(
        "/%?installation_status.txt?product=%?&version=%?&geoid=%?&lang=%?&osver=%?.%02?.%04?&arch=%?&tablet=%?"
        "&laptop=%?&stat=%?&code=%?&text=%?&bscount=%?%?",
        install ? "" : "un", encoded(s.product), cl::to_utf8(full_version), geoid,
        encoded(cl::language_table().current()), os.major, os.minor, os.build, "x64", os.tablet ? 1 : 0,
        has_system_battery() ? 1 : 0, code == status_ok ? "OK" : "FAIL", code, url_encode(word), dumps,
        cl::to_utf8(machine_hash_query_param(process_machine_hash())));
    if (metadata_choice != -1) url += cl::format("&meta_dump=%?", metadata_choice);
    // Rounded to the nearest second: 1499 ms gives 1 and 1500 ms gives 2. The unsigned difference
    // stays right when the tick counter wraps once.
    if (inputs.start_tick != 0)
        url += cl::format("&time=%?", (win::get_tick_count() - inputs.start_tick + 500) / 1000);
    if (last_error != 0) url += cl::format("&lasterror=%?", last_error);
    if (!description.empty()) url += cl::format("&errordesc=%?", encoded(description));
    std::string trail(progress);
    // One trailing dash is a separator with nothing after it, so "a-b-" is sent as "a-b".
    if (!trail.empty() && trail.back() == '-') trail.pop_back();
    if (!progress.empty()) {
        url += cl::format("&progress=%?", url_encode(trail));
        trace(cl::format("progress=%?\n", trail));
    }
    const std::u16string oem = install ? get_update_install_ini_oem_name() : get_installed_install_ini_oem_name();
    if (!oem.empty()) url += cl::format("&oem_name=%?", encoded(oem));
    // The agent text goes as it is; the request layer escapes its blanks.
    url += cl::format("&agent=%? v%?.%? installer", cl::to_utf8(s.product), cl::to_utf8(s.display_version),
                      full_build);

    cl::http_request request;
    request.execute(u"https://" + status_report_service().host + cl::from_utf8(url));
}

void report_install_status(int32_t code, std::string_view progress, int32_t metadata_choice)
{
    const std::string trail(progress);
    // With error 0 and no description, neither lasterror nor errordesc is sent; a caller that has
    // them uses do_report_installation_status itself.
    do_report_installation_status(code, 0, u"", trail, metadata_choice, true);
}

void report_uninstall_status(int32_t code, std::string_view progress)
{
    const std::string trail(progress);
    // The -1 keeps meta_dump out of an uninstallation's report.
    do_report_installation_status(code, 0, u"", trail, -1, false);
}

// Only the pauses are charged to the budget; time spent inside the lookups comes on top. A budget
// of 0 still makes one lookup.
void wait_until_network_up(uint32_t budget_ms)
{
    crash_mark_func("wait_until_network_up");
    trace("Waiting for network to be up.\n");
    flush_dns_cache();
    int32_t allowance = 3;
    for (;;) {
        const int32_t status = dns_query_host(status_report_service().host);
        if (status == 0) {
            trace(cl::format("Network %? up (ret=%?).\n", "is", 0));
            return;
        }
        // A timeout or a lack of DNS servers means the network is not there yet and costs nothing
        // but budget. Another failure uses up one of three tries, and the third ends the wait. The
        // decrement has to stay last in the condition, or timeouts would use up tries too.
        if (status != win::dns_error_timeout && status != dns_no_servers && --allowance == 0) {
            trace(cl::format("Network %? up (ret=%?).\n", "might be", status));
            return;
        }
        if (budget_ms == 0) {
            trace(cl::format("Timed out waiting for network to be up (ret=%?).\n", status));
            return;
        }
        // The last pause is cut to what is left, so the unsigned budget ends at exactly 0 and
        // cannot wrap. A budget of 2500 pauses for 1000, 1000 and 500 ms and makes four lookups.
        const uint32_t pause = budget_ms > 1000 ? 1000 : budget_ms;
        win::sleep(pause);
        budget_ms -= pause;
    }
}

int32_t dns_query_host(std::u16string_view host)
{
    std::vector<win::dns_record> records;
    const int32_t status = win::dns_query_w(host, win::dns_type_a, win::dns_query_bypass_cache, records);
    // Only a name without A records is asked for again as AAAA; success or another error is the
    // final answer.
    if (status != win::dns_info_no_records) return status;
    records.clear();
    return win::dns_query_w(host, win::dns_type_aaaa, win::dns_query_bypass_cache, records);
}

}  // namespace setup
