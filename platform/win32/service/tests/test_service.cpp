// test_service.cpp: a service program for the service control manager's
// tests: reports running, writes every control it gets to a log beside its
// status, and reports stopped on the stop control. "-exit" ends at once;
// "-linger" stays after its stopped report until the test releases it;
// "-sessions" accepts session changes too.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <cstring>
#include <string>

#include "platform/machine/root.h"
#include "platform/win32/service/service.h"

namespace {

win::service_status_handle status_handle = nullptr;
win::service_status status;
bool accept_sessions = false;

void log_line(const std::string& line)
{
    const std::string path = (machine::root_path() / "objects" / "services" / "test_service.log").string();
    if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

uint32_t handler(uint32_t control, uint32_t event_type, void* data, void*)
{
    uint32_t session = 0;
    if (data)
        session = static_cast<win::wtssession_notification*>(data)->session_id;
    log_line("control " + std::to_string(control) + " " + std::to_string(event_type) + " " + std::to_string(session) +
             "\n");
    if (control == 200)
        return win::error_call_not_implemented;
    if (control == win::service_control_stop)
        status.current_state = win::service_stopped;
    win::set_service_status(status_handle, &status);
    return 0;
}

void service_main(uint32_t, char** argv)
{
    status_handle = win::register_service_ctrl_handler_ex_a(argv[0], handler, nullptr);
    status.service_type = win::service_win32_own_process;
    status.current_state = win::service_running;
    status.controls_accepted = win::service_accept_stop | win::service_accept_power_event |
                               (accept_sessions ? win::service_accept_session_change : 0);
    win::set_service_status(status_handle, &status);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "-exit") == 0)
        return 3;
    accept_sessions = argc > 1 && std::strcmp(argv[1], "-sessions") == 0;
    const win::service_table_entry_a table[] = {{"TestSvc", service_main}, {nullptr, nullptr}};
    if (!win::start_service_ctrl_dispatcher_a(table))
        return 1;
    log_line("dispatcher returned\n");
    if (argc > 1 && std::strcmp(argv[1], "-linger") == 0) {
        // A slow tear-down after the stopped report: the process ends only
        // once the test lays down the release file (bounded: 60 s).
        const std::filesystem::path release = machine::root_path() / "objects" / "services" / "test_service.release";
        for (int i = 0; i < 6000 && !std::filesystem::exists(release); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log_line("released\n");
    }
    return 0;
}
