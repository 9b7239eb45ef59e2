// service_dispatch.cpp: the service side of the service control manager:
// the dispatcher that a started service process runs, the control handler
// it calls on the dispatcher's thread (also with the login manager's power
// and session events), and the status reports.
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/machine/text.h"
#include "platform/win32/service/service.h"
#include "platform/win32/service/service_state.h"
#include "platform/win32/session/logind_watch.h"
#include "platform/win32/sync/win_error.h"

namespace win {

struct service_status_object {
    std::u16string name;
    std::string narrow_name;
    handler_function_ex handler = nullptr;
    void* context = nullptr;
    std::mutex lock;            // guards status and stopped
    service_status status;
    bool stopped = false;
    int wake_fd[2] = {-1, -1};  // a report of stopped wakes the control loop
    bool running = false;       // inside start_service_ctrl_dispatcher_a
};

namespace {

service_status_object& dispatcher()
{
    static service_status_object d;
    return d;
}

bool equal_no_case(const char* a, const std::string& b)
{
    return ::strcasecmp(a, b.c_str()) == 0;   // service names compare without case, as key names
}

void answer(service_status_object& d, int fd)
{
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    scm::control_request request;
    if (::recv(fd, &request, sizeof request, MSG_WAITALL) != ssize_t(sizeof request))
        return;
    scm::control_reply reply;
    if (d.handler) {
        wtssession_notification session;
        session.session_id = request.session_id;
        void* data = request.control == service_control_sessionchange ? &session : nullptr;
        reply.result = d.handler(request.control, request.event_type, data, d.context);
    } else {
        reply.result = error_call_not_implemented;
    }
    {
        std::lock_guard<std::mutex> g(d.lock);
        reply.status = d.status;
    }
    (void)!::send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
}

// The login manager's events for the service: a thread of the process
// waits for the system bus and writes each event into a pipe, whose
// reading end the control loop waits on, so that the handler runs on the
// dispatcher's thread as for every control. -1 once the bus is gone (or
// was never there).
std::atomic<int> login_events{-2};

int login_events_fd()
{
    int fd = login_events.load();
    if (fd != -2) return fd;
    static std::once_flag once;
    std::call_once(once, [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            login_events = -1;
            return;
        }
        login_events = ends[0];
        std::thread([write_end = ends[1]] {
            auto watch = std::make_unique<logind_watch>();
            const auto forward = [write_end](const login_event& e) {
                (void)!::write(write_end, &e, sizeof e);   // smaller than the pipe's atomic size
            };
            if (watch->open(logind_watch::scope::every_session)) {
                while (watch->read(forward)) {
                    pollfd f{watch->fd(), POLLIN, 0};
                    if (f.fd < 0) break;
                    while (::poll(&f, 1, -1) < 0 && errno == EINTR) {}
                }
            }
            ::close(write_end);
        }).detach();
    });
    return login_events.load();
}

// An event of the login manager as the control the service accepts for it.
void deliver_login(service_status_object& d, const login_event& e)
{
    uint32_t accepted;
    {
        std::lock_guard<std::mutex> g(d.lock);
        accepted = d.status.controls_accepted;
    }
    if (!d.handler) return;
    using kind = login_event::kind;
    if (e.what == kind::suspend || e.what == kind::resume) {
        if (!(accepted & service_accept_power_event)) return;
        if (e.what == kind::suspend) {
            d.handler(service_control_powerevent, 4, nullptr, d.context);   // PBT_APMSUSPEND
        } else {
            // Every wake-up, then the one the user sees.
            d.handler(service_control_powerevent, 18, nullptr, d.context);   // PBT_APMRESUMEAUTOMATIC
            d.handler(service_control_powerevent, 7, nullptr, d.context);    // PBT_APMRESUMESUSPEND
        }
        return;
    }
    if (!(accepted & service_accept_session_change)) return;
    uint32_t event = 0;
    switch (e.what) {
    case kind::connect: event = 1; break;      // WTS_CONSOLE_CONNECT
    case kind::disconnect: event = 2; break;   // WTS_CONSOLE_DISCONNECT
    case kind::logon: event = 5; break;        // WTS_SESSION_LOGON
    case kind::logoff: event = 6; break;       // WTS_SESSION_LOGOFF
    case kind::lock: event = 7; break;         // WTS_SESSION_LOCK
    default: event = 8; break;                 // WTS_SESSION_UNLOCK
    }
    wtssession_notification session;
    session.session_id = e.session_id;
    d.handler(service_control_sessionchange, event, &session, d.context);
}

// Reads what the pipe holds; its end (the bus gone) stops the waiting.
void read_login_events(service_status_object& d)
{
    const int fd = login_events.load();
    login_event e;
    const ssize_t n = ::read(fd, &e, sizeof e);
    if (n == ssize_t(sizeof e)) {
        deliver_login(d, e);
        return;
    }
    if (n < 0 && errno == EINTR) return;
    login_events = -1;
    ::close(fd);
}

}  // namespace

bool start_service_ctrl_dispatcher_a(const service_table_entry_a* table)
{
    service_status_object& d = dispatcher();
    const char* env_name = std::getenv("KORVALUNE_SERVICE_NAME");
    if (!env_name || !*env_name || !table || d.running) {
        set_last_error(error_failed_service_controller_connect);
        return false;
    }
    const service_table_entry_a* entry = nullptr;
    for (const service_table_entry_a* e = table; e->service_name; ++e)
        if (equal_no_case(e->service_name, env_name))
            entry = e;
    // An own-process service runs its one entry whatever it is named.
    if (!entry && table[0].service_name && !table[1].service_name)
        entry = table;
    if (!entry || !entry->service_proc) {
        set_last_error(error_failed_service_controller_connect);
        return false;
    }
    d.narrow_name = env_name;
    d.name.clear();
    for (const char* p = env_name; *p; ++p)
        d.name += char16_t(static_cast<unsigned char>(*p));
    if (::pipe2(d.wake_fd, O_CLOEXEC) != 0) {
        set_last_error(error_not_enough_memory);
        return false;
    }
    const std::string path = scm::run_file(d.name, ".sock").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 8) != 0) {
        if (listener >= 0)
            ::close(listener);
        ::close(d.wake_fd[0]);
        ::close(d.wake_fd[1]);
        set_last_error(error_failed_service_controller_connect);
        return false;
    }
    struct stat bound{};
    ::stat(path.c_str(), &bound);
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.stopped = false;
        d.status = service_status{};
        d.status.service_type = service_win32_own_process;
        d.status.current_state = service_start_pending;
        d.running = true;
    }
    std::thread service_thread([entry, name = d.narrow_name]() mutable {
        char* argv[] = {name.data(), nullptr};
        entry->service_proc(1, argv);
    });
    for (;;) {
        {
            std::lock_guard<std::mutex> g(d.lock);
            if (d.stopped)
                break;
        }
        const int events = login_events_fd();
        pollfd fds[3] = {{listener, POLLIN, 0}, {d.wake_fd[0], POLLIN, 0}, {events, POLLIN, 0}};
        if (::poll(fds, events >= 0 ? 3 : 2, -1) < 0)
            continue;
        if (events >= 0 && fds[2].revents)
            read_login_events(d);
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                answer(d, fd);
                ::close(fd);
            }
        }
    }
    ::close(listener);
    // A new start of the service may already have bound its own socket here.
    struct stat now{};
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == bound.st_ino && now.st_dev == bound.st_dev)
        ::unlink(path.c_str());
    // The service function has returned long ago when it started right; one
    // that still runs is left to the end of the process, as the platform does.
    service_thread.detach();
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.running = false;
    }
    ::close(d.wake_fd[0]);
    ::close(d.wake_fd[1]);
    d.wake_fd[0] = d.wake_fd[1] = -1;
    return true;
}

service_status_handle register_service_ctrl_handler_ex_a(const char* name, handler_function_ex handler,
                                                         void* context)
{
    service_status_object& d = dispatcher();
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.running || !name || !handler || !equal_no_case(name, d.narrow_name)) {
        set_last_error(error_service_not_in_exe);
        return nullptr;
    }
    d.handler = handler;
    d.context = context;
    return &d;
}

bool set_service_status(service_status_handle h, const service_status* status)
{
    if (!h || h != &dispatcher() || !status) {
        set_last_error(error_invalid_handle);
        return false;
    }
    bool stopped;
    {
        std::lock_guard<std::mutex> g(h->lock);
        if (!h->running) {
            set_last_error(error_invalid_handle);
            return false;
        }
        h->status = *status;
        stopped = status->current_state == service_stopped;
        scm::status_record r;
        r.pid = int32_t(::getpid());
        r.status = *status;
        scm::write_status(h->name, r);
        if (stopped)
            h->stopped = true;
    }
    if (stopped) {
        if (scm::marked_for_delete(h->name))
            scm::remove_service(h->name);
        const char one = 1;
        (void)!::write(h->wake_fd[1], &one, 1);
    }
    return true;
}

}  // namespace win
