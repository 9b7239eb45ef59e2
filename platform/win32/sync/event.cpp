// event.cpp: an event is a kernel event inside a handle-table object; named
// events of the process sit in one map by name while any handle holds them.
// The process that made a named event also serves it to the machine: a
// datagram socket under ROOT/objects/events on which other processes set
// and reset it through handles of their own.
#include "platform/win32/sync/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/nt/dispatcher.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {
class event_object;

struct name_space {
    std::mutex lock;
    std::map<std::u16string, std::weak_ptr<event_object>> events;
};
name_space& names()
{
    static name_space n;
    return n;
}

// The socket of a named event: its name hashed (FNV-1a), so that any name
// fits the socket path.
std::filesystem::path event_socket(const std::u16string& name)
{
    uint64_t h = 1469598103934665603ull;
    for (char16_t c : name) {
        h = (h ^ (c & 0xFF)) * 1099511628211ull;
        h = (h ^ (c >> 8)) * 1099511628211ull;
    }
    char file[32];
    std::snprintf(file, sizeof file, "%016llx.sock", static_cast<unsigned long long>(h));
    return machine::root_path() / "objects" / "events" / file;
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& a)
{
    a = {};
    a.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.native().size());
    return true;
}

// Sends one request ('s' set, 'r' reset, 'p' is anyone there) to the
// process that serves the event; false when none does.
bool send_request(const std::filesystem::path& path, char request)
{
    sockaddr_un a;
    if (!socket_address(path, a)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool sent = ::sendto(fd, &request, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1;
    ::close(fd);
    return sent;
}

class event_object final : public kernel_object {
public:
    event_object(bool manual_reset, bool initial_state, std::u16string name) : name(std::move(name))
    {
        nt::initialize_event(&ev, manual_reset ? nt::event_type::notification : nt::event_type::synchronization,
                             initial_state);
        if (!this->name.empty()) serve();
    }
    ~event_object() override
    {
        if (server.joinable()) {
            const uint64_t one = 1;
            (void)!::write(stop_fd, &one, sizeof one);
            server.join();
            ::close(socket_fd);
            ::close(stop_fd);
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
        if (name.empty())
            return;
        name_space& n = names();
        std::lock_guard<std::mutex> g(n.lock);
        auto it = n.events.find(name);
        if (it != n.events.end() && it->second.expired())
            n.events.erase(it);
    }
    void* wait_object() noexcept override { return &ev; }
    nt::kevent* kernel_event() noexcept { return &ev; }

private:
    // Binds the event's socket (taking over one that no process serves any
    // more) and answers the requests of other processes.
    void serve()
    {
        path = event_socket(name);
        sockaddr_un a;
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (!socket_address(path, a)) return;
        socket_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_fd < 0) return;
        if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::filesystem::remove(path, ec);
            if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(socket_fd);
                return;
            }
        }
        stop_fd = ::eventfd(0, EFD_CLOEXEC);
        server = std::thread([this] {
            pollfd fds[2] = {{socket_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
                if (fds[1].revents) return;
                char request = 0;
                if (!(fds[0].revents & POLLIN) || ::recv(socket_fd, &request, 1, 0) != 1) continue;
                if (request == 's') nt::set_event(&ev);
                else if (request == 'r') nt::reset_event(&ev);
            }
        });
    }

    nt::kevent ev;
    std::u16string name;
    std::filesystem::path path;
    int socket_fd = -1, stop_fd = -1;
    std::thread server;
};

// A handle on a named event that another process made: setting and
// resetting reach it there; it cannot be waited for in this process.
class remote_event_object final : public kernel_object {
public:
    explicit remote_event_object(std::filesystem::path path) : path(std::move(path)) {}
    std::filesystem::path path;
};

handle open_remote(const std::u16string& name)
{
    const std::filesystem::path path = event_socket(name);
    if (!send_request(path, 'p')) return nullptr;
    return insert_handle(std::make_shared<remote_event_object>(path));
}
}  // namespace

handle create_event(const security_attributes*, bool manual_reset, bool initial_state, const char16_t* name)
{
    if (!name || !*name) {
        handle h = insert_handle(std::make_shared<event_object>(manual_reset, initial_state, std::u16string()));
        if (h)
            set_last_error(error_success);
        return h;
    }
    name_space& n = names();
    std::shared_ptr<event_object> object;
    bool existed = false;
    {
        std::lock_guard<std::mutex> g(n.lock);
        auto& slot = n.events[name];
        object = slot.lock();
        existed = object != nullptr;
        if (!existed) {
            if (handle remote = open_remote(name)) {
                n.events.erase(name);
                set_last_error(error_already_exists);
                return remote;
            }
            object = std::make_shared<event_object>(manual_reset, initial_state, name);
            slot = object;
        }
    }
    handle h = insert_handle(object);
    if (h)
        set_last_error(existed ? error_already_exists : error_success);
    return h;
}

handle open_event(uint32_t, bool, const char16_t* name)
{
    if (!name || !*name) {
        set_last_error(error_invalid_parameter);
        return nullptr;
    }
    std::shared_ptr<event_object> object;
    {
        name_space& n = names();
        std::lock_guard<std::mutex> g(n.lock);
        auto it = n.events.find(name);
        if (it != n.events.end())
            object = it->second.lock();
    }
    if (!object) {
        if (handle remote = open_remote(name)) return remote;
        set_last_error(error_file_not_found);
        return nullptr;
    }
    return insert_handle(object);
}

bool set_event(handle h)
{
    if (auto remote = std::dynamic_pointer_cast<remote_event_object>(reference_handle(h)))
        return send_request(remote->path, 's') || (set_last_error(error_invalid_handle), false);
    auto e = reference_handle_as<event_object>(h);
    if (!e)
        return false;
    nt::set_event(e->kernel_event());
    return true;
}

bool reset_event(handle h)
{
    if (auto remote = std::dynamic_pointer_cast<remote_event_object>(reference_handle(h)))
        return send_request(remote->path, 'r') || (set_last_error(error_invalid_handle), false);
    auto e = reference_handle_as<event_object>(h);
    if (!e)
        return false;
    nt::reset_event(e->kernel_event());
    return true;
}

}  // namespace win
