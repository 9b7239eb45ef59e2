// named_mutex.cpp: named mutexes over lock files (flock). The handles of one
// process to one name share the mutex, as handles to one kernel object do:
// its owning thread may take it again through any of them; other threads
// and processes are kept out by its owner and by the file's lock.
#include "platform/win32/sync/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace win {

namespace {

// The mutex of one name in this process, shared by its handles.
struct mutex_state {
    explicit mutex_state(int fd) : fd(fd) {}
    ~mutex_state() { ::close(fd); }   // closing the file ends the hold
    mutex_state(const mutex_state&) = delete;
    mutex_state& operator=(const mutex_state&) = delete;

    int fd;
    std::mutex lock;            // guards owner and count
    std::thread::id owner;
    uint32_t count = 0;
};

class mutex_object final : public kernel_object {
public:
    explicit mutex_object(std::shared_ptr<mutex_state> state) : state(std::move(state)) {}
    std::shared_ptr<mutex_state> state;
};

// The open mutexes of the process by file; an entry goes with its last handle.
std::mutex open_lock;
std::map<std::string, std::weak_ptr<mutex_state>>& open_mutexes()
{
    static auto* open = new std::map<std::string, std::weak_ptr<mutex_state>>;
    return *open;
}

std::filesystem::path mutex_file(const char16_t* name)
{
    std::string narrow;
    machine::to_utf8(name, narrow);
    std::string file;
    for (char c : narrow)
        file += (c == '/' || c == '\\' || c == '\0') ? '_' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    const std::filesystem::path dir = machine::root_path() / "objects" / "mutexes";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir / (file + ".lock");
}

}  // namespace

handle create_mutex_w(const security_attributes*, bool initial_owner, const char16_t* name)
{
    if (!name || !*name) {
        set_last_error(error_invalid_parameter);
        return nullptr;
    }
    const std::string file = mutex_file(name).string();
    std::shared_ptr<mutex_state> state;
    {
        std::lock_guard<std::mutex> guard(open_lock);
        auto& open = open_mutexes();
        state = open[file].lock();
        if (!state) {
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) {
                open.erase(file);
                set_last_error(error_access_denied);
                return nullptr;
            }
            state = std::make_shared<mutex_state>(fd);
            open[file] = state;
        }
        for (auto it = open.begin(); it != open.end();) it = it->second.expired() ? open.erase(it) : std::next(it);
    }
    handle h = insert_handle(std::make_shared<mutex_object>(std::move(state)));
    if (!h) {
        set_last_error(error_not_enough_memory);
        return nullptr;
    }
    if (initial_owner)
        wait_for_named_mutex(h, 0xFFFFFFFF);
    return h;
}

bool is_named_mutex(handle h) { return std::dynamic_pointer_cast<mutex_object>(reference_handle(h)) != nullptr; }

uint32_t wait_for_named_mutex(handle h, uint32_t ms)
{
    auto object = reference_handle_as<mutex_object>(h);
    if (!object)
        return wait_failed;
    mutex_state* m = object->state.get();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m->lock);
            if (m->count && m->owner == std::this_thread::get_id()) {
                ++m->count;
                return wait_object_0;
            }
            // Another thread of this process holds the file's lock through
            // the shared file: it alone keeps this thread out.
            if (!m->count && ::flock(m->fd, LOCK_EX | LOCK_NB) == 0) {
                m->owner = std::this_thread::get_id();
                m->count = 1;
                return wait_object_0;
            }
        }
        if (ms != 0xFFFFFFFF && std::chrono::steady_clock::now() >= end)
            return wait_timeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool release_mutex(handle h)
{
    auto object = reference_handle_as<mutex_object>(h);
    if (!object)
        return false;
    mutex_state* m = object->state.get();
    std::lock_guard<std::mutex> g(m->lock);
    if (!m->count || m->owner != std::this_thread::get_id()) {
        set_last_error(error_not_owner);
        return false;
    }
    if (--m->count == 0) {
        m->owner = std::thread::id();
        ::flock(m->fd, LOCK_UN);
    }
    return true;
}

}  // namespace win
