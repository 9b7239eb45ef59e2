// status_report.h: the installation status report to the maker's web
// service: one HTTPS GET whose query tells how an installation or an
// uninstallation ended, with a description of the system; the wait for
// the network before it, and the URL encoding of its values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace setup {

// Status codes; the word of each goes with it.
enum report_status : int32_t {
    status_ok = 0,
    status_stopping_daemon = 1,
    status_stopping_w32daemon = 2,
    status_update_uninstall = 3,
    status_create_inst_dir = 4,
    status_copying_files = 5,
    status_installing_driver = 6,
    status_starting_daemon = 7,
    status_uninstalling_driver = 8,
    status_initializing = 9,
    status_installing_service = 10,
    status_uninstalling_service = 11,
};
// "OK", "STOPPING_DAEMON", ...; empty for an unknown code.
const char* report_status_word(int32_t code);

// The maker's web service host that reports go to and that the network
// wait looks up. Its name is in the reserved domain "invalid": it never
// resolves until the service's real host is set here (tests point it at
// their own server, "127.0.0.1:port").
struct status_report_config {
    std::u16string host = u"status.korvalune.invalid";
};
status_report_config& status_report_service();

// The process-wide inputs of a report: the flag that makes it wait for
// the network first (set during start-up) and the tick count at which the
// current installation or uninstallation started (0: not taken).
struct status_report_state {
    bool wait_for_network = false;
    uint32_t start_tick = 0;
};
status_report_state& status_report_inputs();

void do_report_installation_status(int32_t code, uint32_t last_error, std::u16string_view description,
                                   std::string_view progress, int32_t metadata_choice, bool install);
void report_install_status(int32_t code, std::string_view progress, int32_t metadata_choice);
void report_uninstall_status(int32_t code, std::string_view progress);

// Returns when the service's host resolves, when lookups keep failing, or
// when the budget (ms) is spent.
void wait_until_network_up(uint32_t budget_ms);
// The system's DNS status of an address lookup of the name (A, then AAAA
// when the name has no A records).
int32_t dns_query_host(std::u16string_view host);

// Letters, digits, "-._~" and "/" as they are, "\" as "/", every other byte
// as "%xx" (lower case); a leading "http://" or "https://" is kept.
std::string url_encode(std::string_view text);

}  // namespace setup
