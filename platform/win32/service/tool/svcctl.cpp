// svcctl.cpp: the service control manager's command for scripts and tests:
// registers, starts, controls, queries and deletes services of the machine
// root, as the system's own service command does.
//
//   svcctl create NAME COMMAND-LINE     own process, automatic start
//   svcctl start NAME                   returns once the dispatcher connected
//   svcctl stop NAME [SECONDS]          the stop control, then waits for stopped
//   svcctl control NAME CODE [EVENT [SESSION]]   power (13), session (14), ...
//   svcctl query NAME                   "STATE EXIT-CODE (state name; exit code's text)"
//   svcctl wait NAME STATE [SECONDS]    until the service reports the state
//   svcctl delete NAME
// It only looks for a machine root, as kez does: a root that holds no
// machine is a wrong KORVALUNE_ROOT, never one to make. Each verb opens the
// service with the rights it needs, so that a user without rights is told
// "access denied" (5) where the platform would tell it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/message/system_messages.h"
#include "platform/win32/service/service.h"
#include "platform/win32/sync/win_error.h"

namespace {

std::u16string wide(const char* s)
{
    std::u16string out;
    for (; *s; ++s)
        out += char16_t(static_cast<unsigned char>(*s));
    return out;
}

int usage(FILE* out = stderr)
{
    std::fputs("usage: svcctl create NAME COMMAND-LINE | start NAME | stop NAME [SECONDS] |\n"
               "       control NAME CODE [EVENT [SESSION]] | query NAME | wait NAME STATE [SECONDS] | delete NAME\n",
               out);
    return out == stderr ? 2 : 0;
}

// The system's text of an error code, without its line end; "" when the
// machine has none.
std::string error_text(uint32_t code)
{
    std::u16string text;
    if (!win::format_message_w(win::format_message_from_system, code, 0, text))
        return "";
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r'))
        text.pop_back();
    std::string out;
    machine::to_utf8(text, out);
    return out;
}

const char* state_name(uint32_t state)
{
    static const char* const names[] = {"stopped",          "start pending", "stop pending", "running",
                                        "continue pending", "pause pending", "paused"};
    return state >= 1 && state <= 7 ? names[state - 1] : "unknown state";
}

// The machine root as an absolute path and how it was chosen.
std::string root_shown()
{
    const std::filesystem::path root = machine::root_path();
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::absolute(root, ec);
    return (ec ? root : shown).string() + " (" + machine::root_origin(root) + ")";
}

// The error with its text, and the machine root looked in: a service that
// "does not exist" (1060) is often one of another root.
int failed(const char* what)
{
    const unsigned error = unsigned(win::get_last_error());
    const std::string text = error_text(error);
    std::fprintf(stderr, "svcctl: %s failed, error %u%s%s\n", what, error, text.empty() ? "" : ": ", text.c_str());
    std::fprintf(stderr, "svcctl: looked in the machine root %s%s\n", root_shown().c_str(),
                 error == win::error_service_does_not_exist ? ", where no such service is registered" : "");
    return 1;
}

// Waits until the service reports the state; false after the seconds.
bool wait_state(win::sc_handle s, uint32_t state, unsigned seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        win::service_status st;
        if (!win::query_service_status(s, &st))
            return state == win::service_stopped && win::get_last_error() == win::error_service_does_not_exist;
        if (st.current_state == state)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // A tenth of the service's hint, between 10 and 100 ms: a service
        // that stops in a moment is not waited for a whole second.
        const uint32_t hint = st.wait_hint / 10;
        std::this_thread::sleep_for(std::chrono::milliseconds(hint < 10 ? 10 : hint > 100 ? 100 : hint));
    }
}

// Closes the handle at the end of its scope.
struct handle_closer {
    void operator()(win::sc_object* h) const { win::close_service_handle(h); }
};
using sc_ptr = std::unique_ptr<win::sc_object, handle_closer>;

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-?"))
        return usage(stdout);
    if (argc < 3)
        return usage();
    if (!machine::root_holds_machine(machine::root_path())) {
        std::fprintf(stderr, "svcctl: looked in the machine root %s, which holds no machine\n", root_shown().c_str());
        return 1;
    }
    return run(argc, argv);
}

namespace {

// The rights a verb needs of the service; 0 for a verb that is none.
uint32_t rights_of(const std::string& verb, int argc, char** argv)
{
    if (verb == "start")
        return win::service_start | win::service_query_status;
    if (verb == "stop")
        return win::service_stop | win::service_query_status;
    if (verb == "query" || verb == "wait")
        return win::service_query_status;
    if (verb == "delete")
        return win::service_delete;
    if (verb == "control" && argc > 3) {
        const unsigned long code = std::strtoul(argv[3], nullptr, 0);
        if (code == win::service_control_interrogate)
            return win::service_interrogate;
        return code >= 128 && code <= 255 ? win::service_user_defined_control : win::service_all_access;
    }
    return 0;
}

int run(int argc, char** argv)
{
    const std::string verb = argv[1];
    const std::u16string name = wide(argv[2]);
    const uint32_t rights = rights_of(verb, argc, argv);
    if (verb != "create" && !rights)
        return usage();
    const sc_ptr manager_handle(win::open_sc_manager_w(
        nullptr, nullptr, verb == "create" ? win::sc_manager_create_service : win::sc_manager_connect));
    win::sc_handle manager = manager_handle.get();
    if (!manager)
        return failed("OpenSCManager");
    if (verb == "create") {
        if (argc != 4)
            return usage();
        win::sc_handle s = win::create_service_w(manager, name.c_str(), name.c_str(), win::service_all_access,
                                                 win::service_win32_own_process, win::service_auto_start,
                                                 win::service_error_normal, wide(argv[3]).c_str());
        if (!s)
            return failed("CreateService");
        win::close_service_handle(s);
        return 0;
    }
    const sc_ptr service_handle(win::open_service_w(manager, name.c_str(), rights));
    win::sc_handle s = service_handle.get();
    if (!s)
        return failed("OpenService");
    if (verb == "start")
        return win::start_service_w(s, 0, nullptr) ? 0 : failed("StartService");
    if (verb == "stop") {
        const unsigned seconds = argc > 3 ? unsigned(std::atoi(argv[3])) : 60;
        win::service_status st;
        if (!win::control_service(s, win::service_control_stop, &st))
            return failed("ControlService");
        if (!wait_state(s, win::service_stopped, seconds)) {
            std::fprintf(stderr, "svcctl: the service did not stop within %u s\n", seconds);
            return 1;
        }
        return 0;
    }
    if (verb == "control") {
        if (argc < 4)
            return usage();
        win::service_status st;
        const uint32_t code = uint32_t(std::strtoul(argv[3], nullptr, 0));
        const uint32_t event = argc > 4 ? uint32_t(std::strtoul(argv[4], nullptr, 0)) : 0;
        const uint32_t session = argc > 5 ? uint32_t(std::strtoul(argv[5], nullptr, 0)) : 0;
        return win::control_service_event(s, code, event, session, &st) ? 0 : failed("ControlService");
    }
    if (verb == "query") {
        win::service_status st;
        if (!win::query_service_status(s, &st))
            return failed("QueryServiceStatus");
        // The numbers first, for scripts; then what they mean, for people.
        const std::string text = error_text(st.win32_exit_code);
        std::printf("%u %u (%s; exit code %u%s%s)\n", unsigned(st.current_state), unsigned(st.win32_exit_code),
                    state_name(st.current_state), unsigned(st.win32_exit_code), text.empty() ? "" : ": ",
                    text.c_str());
        return 0;
    }
    if (verb == "wait") {
        if (argc < 4)
            return usage();
        const unsigned seconds = argc > 4 ? unsigned(std::atoi(argv[4])) : 60;
        return wait_state(s, uint32_t(std::atoi(argv[3])), seconds) ? 0 : 1;
    }
    if (verb == "delete")
        return win::delete_service(s) ? 0 : failed("DeleteService");
    return usage();
}

}  // namespace
