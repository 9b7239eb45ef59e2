// named_mutex.cpp: named mutexes over lock files (flock): each handle opens
// the file on its own, so threads and processes exclude each other alike.
#include "platform/win32/sync/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace win {

namespace {

class mutex_object final : public kernel_object {
public:
    explicit mutex_object(int fd) : fd(fd) {}
    ~mutex_object() override { ::close(fd); }   // closing the file ends the hold

    int fd;
    std::mutex lock;            // guards owner and count
    std::thread::id owner;
    uint32_t count = 0;
};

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
    const int fd = ::open(mutex_file(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        set_last_error(error_access_denied);
        return nullptr;
    }
    handle h = insert_handle(std::make_shared<mutex_object>(fd));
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
    auto m = reference_handle_as<mutex_object>(h);
    if (!m)
        return wait_failed;
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (m->count && m->owner == std::this_thread::get_id()) {
            ++m->count;
            return wait_object_0;
        }
    }
    if (ms == 0xFFFFFFFF) {
        while (::flock(m->fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    } else {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (::flock(m->fd, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= end)
                return wait_timeout;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::lock_guard<std::mutex> g(m->lock);
    m->owner = std::this_thread::get_id();
    m->count = 1;
    return wait_object_0;
}

bool release_mutex(handle h)
{
    auto m = reference_handle_as<mutex_object>(h);
    if (!m)
        return false;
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
