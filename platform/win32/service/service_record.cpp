// service_record.cpp: the run files and status records of the service control
// manager under ROOT/objects/services.
#include "platform/win32/service/service_state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace win::scm {

std::filesystem::path run_file(std::u16string_view name, const char* suffix)
{
    std::u16string lower(name);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    std::string narrow;
    machine::to_utf8(lower, narrow);
    for (char& c : narrow)
        if (c == '/' || c == '\\')
            c = '_';
    const std::filesystem::path dir = machine::root_path() / "objects" / "services";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir / (narrow + suffix);
}

bool read_status(std::u16string_view name, status_record& out)
{
    const int fd = ::open(run_file(name, ".status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, &out, sizeof out);
    ::close(fd);
    return n == ssize_t(sizeof out);
}

bool write_status(std::u16string_view name, const status_record& record)
{
    const std::filesystem::path path = run_file(name, ".status");
    const std::filesystem::path temp = path.string() + "." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, &record, sizeof record) == ssize_t(sizeof record);
    ::close(fd);
    return written && ::rename(temp.c_str(), path.c_str()) == 0;
}

bool process_alive(int32_t pid)
{
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM))
        return false;
    // A process that has ended but is not reaped yet (a zombie, which its
    // parent, here the system's first process, reaps when it gets to it)
    // has ended all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size())
        return true;   // no process table to look at: the signal test stands
    const char state = text[paren + 2];
    return state != 'Z' && state != 'X';
}

service_status current_status(std::u16string_view name)
{
    status_record r;
    if (!read_status(name, r)) {
        service_status s;
        s.service_type = service_win32_own_process;
        s.current_state = service_stopped;
        return s;
    }
    const bool driver = (r.status.service_type & (service_kernel_driver | service_file_system_driver)) != 0;
    if (r.status.current_state != service_stopped && !process_alive(r.pid)) {
        r.status.current_state = service_stopped;
        r.status.controls_accepted = 0;
        r.status.win32_exit_code = error_process_aborted;
        r.status.check_point = r.status.wait_hint = 0;
    } else if (r.status.current_state == service_stopped && !driver && process_alive(r.pid)) {
        // The service said stopped, but its process still tears down: it is
        // stopped once the process has ended, and no second one starts
        // before (a driver's host runs on after its driver has stopped).
        r.status.current_state = service_stop_pending;
        r.status.controls_accepted = 0;
        r.status.wait_hint = stop_wait_hint_ms;
    }
    return r.status;
}

bool report_driver_state(std::u16string_view name, uint32_t state)
{
    status_record r;
    r.pid = ::getpid();
    r.status.service_type = service_kernel_driver;
    r.status.current_state = state;
    return write_status(name, r);
}

}  // namespace win::scm
