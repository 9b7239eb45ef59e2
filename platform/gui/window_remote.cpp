// window_remote.cpp: windows between processes. Each process that has a
// top-level window lists it in a record file under ROOT/objects/windows/
// (mode 0600) and serves an abstract Unix socket named after its process
// id; another process of the same user finds the record and sends its
// request there. A sent message waits for the answer while serving the
// messages sent to the waiting thread, so two processes may send to each
// other from within their handling.
#include "platform/gui/window_remote.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gui/window_remote_wire.h"
#include "platform/gui/window_state.h"
#include "platform/gui/window_system.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/sync/win_error.h"

namespace gui {
namespace detail {

namespace {

constexpr size_t max_remote_handles = 1024;
constexpr int max_connections = 32;
constexpr int receive_timeout_s = 5;   // a peer that stops mid-request loses its connection

struct remote_window {
    int32_t pid = 0;
    uint64_t key = 0;
};

struct remote_state {
    std::mutex lock;
    // Other processes' windows as this process names them.
    std::map<uintptr_t, remote_window> handles;
    std::map<std::pair<int32_t, uint64_t>, uintptr_t> by_window;
    std::deque<uintptr_t> order;   // oldest first, to forget beyond the bound
    uintptr_t next_handle = 0x7F000001;
    // This process's records.
    std::map<uintptr_t, std::filesystem::path> records;
    int32_t server_pid = 0;        // the process whose server runs (a forked child starts its own)
    std::atomic<int> connections{0};
};

remote_state& state()
{
    static remote_state* s = new remote_state;   // threads may outlive static destruction
    return *s;
}

bool read_full(int fd, void* buffer, size_t n)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (n) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool write_full(int fd, const void* buffer, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (n) {
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

sockaddr_un socket_address(int32_t pid, socklen_t& length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = remote_socket_name(pid);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

bool peer_of_same_user(int fd, int32_t* pid)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    if (pid) *pid = cred.pid;
    return cred.uid == geteuid();
}

uintptr_t handle_for(int32_t pid, uint64_t key)
{
    remote_state& r = state();
    std::lock_guard<std::mutex> guard(r.lock);
    auto found = r.by_window.find({pid, key});
    if (found != r.by_window.end()) return found->second;
    if (r.order.size() >= max_remote_handles) {
        const uintptr_t old = r.order.front();
        r.order.pop_front();
        const remote_window w = r.handles[old];
        r.by_window.erase({w.pid, w.key});
        r.handles.erase(old);
    }
    const uintptr_t handle = r.next_handle;
    r.next_handle += 2;
    r.handles[handle] = remote_window{pid, key};
    r.by_window[{pid, key}] = handle;
    r.order.push_back(handle);
    return handle;
}

bool lookup(hwnd window, remote_window& out)
{
    remote_state& r = state();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.handles.find(reinterpret_cast<uintptr_t>(window));
    if (it == r.handles.end()) return false;
    out = it->second;
    return true;
}

// WM_USER + 3 is the directory query that setup sends a sibling product's
// monitor window; its lparam names the sender's reply window.
constexpr uint32_t window_query = wm_user + 3;

bool message_allowed(uint32_t message)
{
    return message == wm_null || message == wm_close || message == wm_app || message == wm_app + 1 ||
           message == wm_app + 2 || message == wm_copydata || message == window_query;
}

// A live top-level window of this process with that key.
hwnd local_top_level(uint64_t key)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    const window_data* w = find_window(s, reinterpret_cast<hwnd>(uintptr_t(key)));
    if (!w || w->parent || w->destroying || !w->queue || (key & 1)) return nullptr;
    return reinterpret_cast<hwnd>(uintptr_t(key));
}

void serve_connection(int fd)
{
    int32_t peer_pid = 0;
    remote_request request;
    remote_answer answer;
    std::vector<uint8_t> data;
    bool valid = peer_of_same_user(fd, &peer_pid) && read_full(fd, &request, sizeof request) &&
                 request.magic == remote_magic &&
                 (request.kind == remote_post || request.kind == remote_send || request.kind == remote_foreground) &&
                 request.data_size <= remote_max_data &&
                 (request.data_size == 0 || (request.message == wm_copydata && request.kind == remote_send));
    if (valid && request.data_size) {
        data.resize(request.data_size);
        valid = read_full(fd, data.data(), data.size());
    }
    if (!valid) {
        ::close(fd);   // a stranger or a malformed request gets no answer
        return;
    }
    const hwnd target = local_top_level(request.key);
    if (!target) {
        answer.error = error_invalid_window_handle;
    } else if (request.kind == remote_foreground) {
        answer.result = set_foreground_window(target) ? 1 : 0;
    } else if (!message_allowed(request.message) || (request.message == wm_copydata && request.kind != remote_send)) {
        answer.error = win::error_access_denied;
    } else if (request.message == wm_copydata) {
        copy_data_struct record;
        record.data = uintptr_t(request.l);
        record.size = request.data_size;
        record.bytes = data.empty() ? nullptr : data.data();
        const wparam sender = request.w ? wparam(handle_for(peer_pid, request.w)) : 0;
        answer.result = send_message_w(target, wm_copydata, sender, reinterpret_cast<lparam>(&record));
    } else if (request.kind == remote_send) {
        // A window of the sender is named here as this process names it.
        const lparam l = request.message == window_query && request.l ? lparam(handle_for(peer_pid, uint64_t(request.l)))
                                                                       : lparam(request.l);
        answer.result = send_message_w(target, request.message, wparam(request.w), l);
    } else if (!post_message_w(target, request.message, wparam(request.w), lparam(request.l))) {
        answer.error = win::get_last_error();
    }
    write_full(fd, &answer, sizeof answer);
    ::close(fd);
}

void server_loop(int listener)
{
    remote_state& r = state();
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: let the connections in hand finish.
                pollfd p{listener, 0, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return;
        }
        if (!peer_of_same_user(fd, nullptr) || r.connections.load() >= max_connections) {
            ::close(fd);
            continue;
        }
        timeval timeout{receive_timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ++r.connections;
        // Each connection on its own thread: a sent message waits for its
        // window's thread, which may itself be sending to this process.
        std::thread([fd, &r] {
            serve_connection(fd);
            --r.connections;
        }).detach();
    }
}

// Starts this process's server once; false when it cannot listen.
bool ensure_server(remote_state& r)
{
    const int32_t pid = int32_t(::getpid());
    if (r.server_pid == pid) return true;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    socklen_t length = 0;
    const sockaddr_un address = socket_address(pid, length);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        return false;
    }
    r.server_pid = pid;
    std::thread(server_loop, listener).detach();
    return true;
}

// The calling thread's queue descriptor, made when the queue has none, so
// that a wait for an answer also wakes for messages sent to the thread.
int queue_wake_fd()
{
    auto q = current_queue();
    system_state& s = sys();
    int made = -1;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (q->wake_fd < 0) made = q->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (made >= 0 && backend_active()) backend_queue_fd(made, true);
    return q->wake_fd;
}

// Sends the request to the window's process; answers the connection or -1
// (with the last error set).
int deliver(const remote_window& target, const remote_request& request, const void* data)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        win::set_last_error(win::error_not_enough_memory);
        return -1;
    }
    socklen_t length = 0;
    const sockaddr_un address = socket_address(target.pid, length);
    int32_t peer = 0;
    // The server must be that process of this user, not a squatter on its name.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || !peer_of_same_user(fd, &peer) ||
        peer != target.pid || !write_full(fd, &request, sizeof request) ||
        (request.data_size && !write_full(fd, data, request.data_size))) {
        ::close(fd);
        win::set_last_error(error_invalid_window_handle);
        return -1;
    }
    return fd;
}

lresult take_answer(int fd)
{
    remote_answer answer;
    const bool ok = read_full(fd, &answer, sizeof answer) && answer.magic == remote_magic;
    ::close(fd);
    if (!ok) {
        win::set_last_error(error_invalid_window_handle);
        return 0;
    }
    if (answer.error) win::set_last_error(answer.error);
    return answer.error ? 0 : lresult(answer.result);
}

// The request for a window of another process; false for a handle this
// process never gave out.
bool make_request(hwnd window, uint32_t kind, uint32_t message, wparam w, lparam l, remote_window& target,
                  remote_request& request)
{
    if (!lookup(window, target)) {
        win::set_last_error(error_invalid_window_handle);
        return false;
    }
    request.kind = kind;
    request.key = target.key;
    request.message = message;
    request.w = w;
    request.l = l;
    return true;
}

std::filesystem::path records_folder() { return machine::root_path() / "objects" / "windows"; }

}  // namespace

std::string remote_socket_name(int32_t pid) { return "korvalune-windows-" + std::to_string(pid); }

bool remote_post_message(hwnd window, uint32_t message, wparam w, lparam l)
{
    remote_window target;
    remote_request request;
    if (!make_request(window, remote_post, message, w, l, target, request)) return false;
    const int fd = deliver(target, request, nullptr);
    if (fd < 0) return false;
    remote_answer answer;
    const bool ok = read_full(fd, &answer, sizeof answer) && answer.magic == remote_magic;
    ::close(fd);
    if (!ok || answer.error) {
        win::set_last_error(ok ? answer.error : error_invalid_window_handle);
        return false;
    }
    return true;
}

bool remote_set_foreground_window(hwnd window)
{
    remote_window target;
    remote_request request;
    if (!make_request(window, remote_foreground, wm_null, 0, 0, target, request)) return false;
    const int fd = deliver(target, request, nullptr);
    return fd >= 0 && take_answer(fd) != 0;
}

lresult remote_send_message(hwnd window, uint32_t message, wparam w, lparam l)
{
    remote_window target;
    remote_request request;
    if (!make_request(window, remote_send, message, w, l, target, request)) return 0;
    const void* data = nullptr;
    if (message == wm_copydata) {
        const auto* record = reinterpret_cast<const copy_data_struct*>(l);
        if (!record || record->size > remote_max_data || (record->size && !record->bytes)) {
            win::set_last_error(win::error_invalid_parameter);
            return 0;
        }
        request.l = int64_t(record->data);
        request.data_size = record->size;
        data = record->bytes;
    }
    const int wake = queue_wake_fd();
    const int fd = deliver(target, request, data);
    if (fd < 0) return 0;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(p, wake >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) break;
        if (p[1].revents) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof count);
            // Serves what was sent to this thread meanwhile (a filter that
            // takes no message).
            msg none;
            peek_message_w(&none, nullptr, 0xFFFFFFFF, 0xFFFFFFFF, pm_noremove);
        }
    }
    return take_answer(fd);
}

namespace {

struct remote_record {
    int32_t pid = 0;
    uint64_t key = 0;
    std::u16string class_name, title;
};

// Reads one record file; false for a name that is no record, another
// user's record or one that cannot be read.
bool read_record(const std::filesystem::path& path, remote_record& out)
{
    const std::string name = path.filename().string();
    unsigned long long key = 0;
    if (std::sscanf(name.c_str(), "%d-%llx", &out.pid, &key) != 2 || out.pid <= 0) return false;
    out.key = key;
    std::ifstream in(path, std::ios::binary);
    std::string cls, text;
    if (!std::getline(in, cls)) return false;   // another user's record is not readable
    std::getline(in, text);
    return machine::to_utf16(cls, out.class_name) && machine::to_utf16(text, out.title);
}

// The records of other processes' live top-level windows, in the folder's
// order; records left by a process that ended are removed on the way.
std::vector<remote_record> remote_records()
{
    std::vector<remote_record> out;
    std::error_code ec;
    const int32_t own = int32_t(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator(records_folder(), ec)) {
        remote_record r;
        if (!read_record(entry.path(), r) || r.pid == own) continue;
        if (::kill(r.pid, 0) != 0 && errno == ESRCH) {
            std::filesystem::remove(entry.path(), ec);
            continue;
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

hwnd remote_find_window(const char16_t* class_name, const char16_t* title)
{
    for (const remote_record& r : remote_records())
        if ((!class_name || same_name_ascii(r.class_name, class_name)) && (!title || same_name_ascii(r.title, title)))
            return reinterpret_cast<hwnd>(handle_for(r.pid, r.key));
    return nullptr;
}

std::vector<hwnd> remote_top_level_windows()
{
    std::vector<hwnd> out;
    for (const remote_record& r : remote_records()) out.push_back(reinterpret_cast<hwnd>(handle_for(r.pid, r.key)));
    return out;
}

bool remote_window_record(hwnd window, std::u16string* class_name, uint32_t* pid, std::u16string* title)
{
    remote_window target;
    if (!lookup(window, target)) return false;
    char name[64];
    std::snprintf(name, sizeof name, "%d-%llx", int(target.pid), static_cast<unsigned long long>(target.key));
    remote_record r;
    if (!read_record(records_folder() / name, r)) return false;
    if (::kill(r.pid, 0) != 0 && errno == ESRCH) return false;
    if (class_name) *class_name = r.class_name;
    if (pid) *pid = uint32_t(r.pid);
    if (title) *title = r.title;
    return true;
}

void remote_window_created(hwnd window, const std::u16string& class_name, const std::u16string& title)
{
    remote_state& r = state();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!ensure_server(r)) return;
    std::string cls, text;
    if (!machine::to_utf8(class_name, cls) || !machine::to_utf8(title, text)) return;
    if (cls.find('\n') != std::string::npos) return;   // could not be read back
    for (char& c : text)
        if (c == '\n') c = ' ';
    std::error_code ec;
    const auto folder = records_folder();
    std::filesystem::create_directories(folder, ec);
    char name[64];
    std::snprintf(name, sizeof name, "%d-%llx", int(::getpid()),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
    const auto path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    const std::string record = cls + "\n" + text + "\n";
    const bool written = ::write(fd, record.data(), record.size()) == ssize_t(record.size());
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        return;
    }
    r.records[reinterpret_cast<uintptr_t>(window)] = path;
}

void remote_window_destroyed(hwnd window)
{
    remote_state& r = state();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.records.find(reinterpret_cast<uintptr_t>(window));
    if (it == r.records.end()) return;
    ::unlink(it->second.c_str());
    r.records.erase(it);
}

}  // namespace detail

hwnd find_window_w(const char16_t* class_name, const char16_t* title)
{
    using namespace detail;
    if (!class_name && !title) return nullptr;
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        for (hwnd top : s.zorder) {
            const window_data* w = find_window(s, top);
            if (w && (!class_name || same_name_ascii(w->cls->name, class_name)) &&
                (!title || same_name_ascii(w->title, title)))
                return top;
        }
    }
    return remote_find_window(class_name, title);
}

int32_t get_class_name_w(hwnd window, char16_t* out, int32_t size)
{
    using namespace detail;
    if (!out || size <= 0) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    std::u16string name;
    bool found = false;
    if (is_remote_handle(window)) {
        found = remote_window_record(window, &name, nullptr);
    } else {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        if (const window_data* w = find_window(s, window)) {
            name = w->cls->name;
            found = true;
        }
    }
    if (!found) {
        win::set_last_error(error_invalid_window_handle);
        out[0] = 0;
        return 0;
    }
    const size_t n = std::min(name.size(), size_t(size - 1));
    std::copy_n(name.begin(), n, out);
    out[n] = 0;
    return int32_t(n);
}

uint32_t get_window_thread_process_id(hwnd window, uint32_t* process_id)
{
    using namespace detail;
    uint32_t pid = 0, thread = 0;
    if (is_remote_handle(window)) {
        if (remote_window_record(window, nullptr, &pid)) thread = pid;
    } else {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        if (const window_data* w = find_window(s, window)) {
            pid = uint32_t(::getpid());
            thread = w->queue ? w->queue->thread_id : pid;
        }
    }
    if (!thread) win::set_last_error(error_invalid_window_handle);
    if (process_id) *process_id = pid;
    return thread;
}

}  // namespace gui
