// local_server.cpp: the server side of local servers: a listening socket
// per published class, a thread per client connection that reads its
// requests, runs each in the registering apartment (through a hidden
// window's message when that is a single-threaded apartment) and answers.
#include "platform/com/local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/com/class_table.h"
#include "platform/com/dispatch.h"
#include "platform/com/remote_wire.h"
#include "platform/com/server_requests.h"
#include "platform/gui/window_system.h"

namespace com {

namespace {

constexpr uint32_t apartment_call = gui::wm_user + 0x1C0;
constexpr char16_t apartment_class[] = u"ComApartmentWindow";

gui::lresult apartment_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == apartment_call) {
        (*reinterpret_cast<std::function<void()>*>(l))();
        return 1;
    }
    return gui::def_window_proc_w(window, message, w, l);
}

struct server {
    guid clsid{};
    iclass_factory* factory = nullptr;   // one reference, dropped at the revocation
    int listener = -1;
    int folder = -1;
    int stop_pipe[2] = {-1, -1};
    std::string file;
    std::thread acceptor;
    bool apartment_threaded = false;          // else calls run on the connection's thread
    std::atomic<gui::hwnd> window{nullptr};   // the apartment's window; null once it is gone
    uint32_t window_thread = 0;
    std::mutex lock;
    std::set<int> clients;
    bool stopped = false;

    // The class object with a reference for the caller; null once revoked.
    iclass_factory* take_factory()
    {
        std::lock_guard guard(lock);
        if (factory) factory->add_ref();
        return factory;
    }

    // Runs the work in the apartment; false when the apartment is gone.
    bool in_apartment(const std::function<void()>& work)
    {
        if (!apartment_threaded) {
            work();
            return true;
        }
        const gui::hwnd w = window.load();
        return w && gui::send_message_w(w, apartment_call, 0, reinterpret_cast<gui::lparam>(&work)) == 1;
    }
};

void serve(std::shared_ptr<server> s, int fd)
{
    detail::request_objects table;
    std::string request;
    while (wire::receive_frame(fd, request)) {
        // The apartment sends what the socket takes at once: the client then
        // waits for one thread switch less. It never waits on a client that
        // does not read; this thread sends the rest.
        bool answered = false;
        std::string rest;
        const bool ran = s->in_apartment([&] {
            iclass_factory* factory = s->take_factory();
            wire::writer answer;
            answered = detail::answer_request(factory, table, request, answer) &&
                       wire::send_frame_now(fd, answer.bytes, rest);
            if (factory) factory->release();
        });
        if (!ran || !answered || (!rest.empty() && !wire::send_all(fd, rest))) break;
    }
    // What the client held is released in the apartment; when that is gone
    // (the program is ending), here.
    if (!s->in_apartment([&] { table.release_all(); })) table.release_all();
    {
        std::lock_guard guard(s->lock);
        s->clients.erase(fd);
    }
    ::close(fd);
}

bool peer_of_same_user(int fd)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::geteuid();
}

void accept_loop(std::shared_ptr<server> s)
{
    for (;;) {
        pollfd waits[2] = {{s->listener, POLLIN, 0}, {s->stop_pipe[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waits[1].revents) return;
        const int fd = ::accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard guard(s->lock);
        if (s->stopped || !peer_of_same_user(fd) || int(s->clients.size()) >= max_local_connections) {
            ::close(fd);
            continue;
        }
        s->clients.insert(fd);
        std::thread(serve, s, fd).detach();
    }
}

sockaddr_un address_in(int folder, const std::string& name, socklen_t& length)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
}

// Binds the class's socket; a socket file whose server is gone is taken over.
hresult bind_socket(server& s)
{
    const std::filesystem::path path = wire::server_socket_path(s.clsid);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    s.folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    s.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.folder < 0 || s.listener < 0) return e_fail;
    s.file = path.filename().string();
    socklen_t length;
    sockaddr_un a = address_in(s.folder, s.file, length);
    int rc = ::bind(s.listener, reinterpret_cast<sockaddr*>(&a), length);
    if (rc != 0 && errno == EADDRINUSE) {
        const int probe = wire::connect_server(s.clsid);
        if (probe >= 0) {
            ::close(probe);
            return co_e_objisreg;
        }
        ::unlinkat(s.folder, s.file.c_str(), 0);
        rc = ::bind(s.listener, reinterpret_cast<sockaddr*>(&a), length);
    }
    if (rc != 0) return e_fail;
    ::fchmodat(s.folder, s.file.c_str(), 0600, 0);
    if (::listen(s.listener, 16) != 0 || ::pipe2(s.stop_pipe, O_CLOEXEC) != 0) {
        ::unlinkat(s.folder, s.file.c_str(), 0);
        return e_fail;
    }
    return s_ok;
}

void close_server(server& s)
{
    if (s.listener >= 0) ::close(s.listener);
    if (s.folder >= 0) ::close(s.folder);
    for (int& p : s.stop_pipe)
        if (p >= 0) ::close(p);
    s.listener = s.folder = s.stop_pipe[0] = s.stop_pipe[1] = -1;
}

gui::hwnd make_apartment_window()
{
    static const bool registered = [] {
        gui::wnd_class_ex_w cls;
        cls.proc = apartment_proc;
        cls.class_name = apartment_class;
        return gui::register_class_ex_w(&cls) != 0;
    }();
    if (!registered) return nullptr;
    return gui::create_window_ex_w(0, apartment_class, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

void revoke(const std::shared_ptr<server>& s)
{
    iclass_factory* factory = nullptr;
    {
        std::lock_guard guard(s->lock);
        std::swap(factory, s->factory);
        s->stopped = true;
        for (int fd : s->clients)
            ::shutdown(fd, SHUT_RDWR);
    }
    const char stop = 1;
    [[maybe_unused]] const ssize_t written = ::write(s->stop_pipe[1], &stop, 1);
    if (s->acceptor.joinable()) s->acceptor.join();
    ::unlinkat(s->folder, s->file.c_str(), 0);
    // Calls still under way find the apartment gone from here on.
    const gui::hwnd w = s->window.exchange(nullptr);
    if (w && gui::get_current_thread_id() == s->window_thread) gui::destroy_window(w);
    close_server(*s);
    if (factory) factory->release();
}

}  // namespace

hresult co_register_class_object(const guid& clsid, iclass_factory* factory, uint32_t context, uint32_t,
                                 uint32_t& cookie)
{
    if (!factory) return e_invalidarg;
    if ((context & clsctx_local_server) == 0) return detail::add_class_entry(clsid, factory, context, nullptr, cookie);
    auto s = std::make_shared<server>();
    s->clsid = clsid;
    if (hresult h = bind_socket(*s); failed(h)) {
        close_server(*s);
        return h;
    }
    if (co_apartment_threaded()) {
        s->apartment_threaded = true;
        s->window = make_apartment_window();
        s->window_thread = gui::get_current_thread_id();
    }
    factory->add_ref();
    s->factory = factory;
    s->acceptor = std::thread(accept_loop, s);
    return detail::add_class_entry(clsid, factory, context, [s] { revoke(s); }, cookie);
}

}  // namespace com
