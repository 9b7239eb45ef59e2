// user_calls.cpp: views by the memfd's identity (device and inode), so that a
// block handed twice is mapped once; event bindings by handle, each a watch
// that mirrors the driver's event into the handle's own dispatcher event.
#include "platform/shared/user_calls.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "platform/shared/event_watch.h"
#include "platform/shared/protocol.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/win_error.h"

namespace shared {
namespace {

struct view_key {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const view_key&) const = default;
};

struct view {
    void* base = nullptr;
    size_t size = 0;
    uint32_t names = 0;   // names that lead to this view
};

struct binding {
    int fd = -1;
    uint64_t watch = 0;
    nt::kevent* target = nullptr;
    std::string name;
};

struct user_side {
    std::mutex lock;
    std::map<view_key, view> views;
    std::map<std::string, view_key> view_names;
    std::map<win::handle, binding> bindings;
};
user_side& state()
{
    static user_side* s = new user_side;   // bindings may be used by static objects' destructors
    return *s;
}

uint64_t read_u64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void write_u64(uint8_t* p, uint64_t v)
{
    std::memcpy(p, &v, sizeof v);
}

std::string call_name(const uint8_t* block)
{
    const char* n = reinterpret_cast<const char*>(block + call_name_offset);
    return std::string(n, strnlen(n, call_name_size));
}

// The dispatcher event behind a handle, when it is one of an event; the
// object stays referenced through `keep`.
nt::kevent* event_of(win::handle h, std::shared_ptr<win::kernel_object>& keep)
{
    keep = win::reference_handle(h);
    if (!keep)
        return nullptr;
    auto* header = static_cast<nt::dispatcher_header*>(keep->wait_object());
    if (!header || (header->kind != nt::object_kind::notification_event &&
                    header->kind != nt::object_kind::synchronization_event)) {
        keep.reset();
        return nullptr;
    }
    return reinterpret_cast<nt::kevent*>(header);
}

void drop_name_locked(user_side& s, const std::string& name)
{
    auto n = s.view_names.find(name);
    if (n != s.view_names.end()) {
        auto v = s.views.find(n->second);
        if (v != s.views.end() && --v->second.names == 0) {
            munmap(v->second.base, v->second.size);
            s.views.erase(v);
        }
        s.view_names.erase(n);
    }
}

void unbind_locked(std::map<win::handle, binding>::iterator it)
{
    unwatch_event(it->second.watch);
    ::close(it->second.fd);
    state().bindings.erase(it);
}

// Maps the block behind fd (or finds this process's view of it) and links the
// name to it; the address of the view, or null. Takes the descriptor.
void* view_for(const std::string& name, int fd)
{
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return nullptr;
    }
    const view_key key{st.st_dev, st.st_ino};
    user_side& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto n = s.view_names.find(name);
    if (n != s.view_names.end() && n->second != key)
        drop_name_locked(s, name);   // the driver gave this name a new block
    auto v = s.views.find(key);
    if (v == s.views.end()) {
        void* p = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            return nullptr;
        }
        v = s.views.emplace(key, view{p, size_t(st.st_size), 0}).first;
    }
    ::close(fd);
    if (!s.view_names.count(name)) {
        s.view_names[name] = key;
        ++v->second.names;
    }
    return v->second.base;
}

// Binds the driver's event (fd) to the handle: the handle's event follows
// every change of the driver's, and starts with its own state. Takes the
// descriptor.
void bind_to_handle(win::handle h, const std::string& name, int fd)
{
    std::shared_ptr<win::kernel_object> keep;
    nt::kevent* target = event_of(h, keep);
    if (!target) {
        ::close(fd);
        return;
    }
    user_side& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto old = s.bindings.find(h);
    if (old != s.bindings.end())
        unbind_locked(old);
    for (auto it = s.bindings.begin(); it != s.bindings.end();) {
        auto next = std::next(it);
        if (it->second.name == name)
            unbind_locked(it);   // the driver let go of that event when it took this one
        it = next;
    }
    if (nt::read_state_event(target) > 0)
        event_fd_set(fd);
    uint64_t id = watch_event(fd, target, keep);
    if (!id) {
        ::close(fd);
        return;
    }
    s.bindings[h] = {fd, id, target, name};
}

void forget_name(const std::string& name)
{
    user_side& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    drop_name_locked(s, name);
    for (auto it = s.bindings.begin(); it != s.bindings.end();) {
        auto next = std::next(it);
        if (it->second.name == name)
            unbind_locked(it);
        it = next;
    }
}

// The bytes of this process's memory that a data call points at, read so that
// a bad address fails the copy instead of the program.
bool copy_own_memory(uint64_t address, uint32_t length, uint8_t* out)
{
    iovec local{out, length};
    iovec remote{reinterpret_cast<void*>(uintptr_t(address)), length};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(length);
}

void close_all(std::vector<win::received_descriptor>& ds)
{
    for (auto& d : ds)
        if (d.fd >= 0)
            ::close(d.fd);
    ds.clear();
}

}  // namespace

bool ku_device_io_control(win::handle device, uint32_t control_code, const void* input, uint32_t input_length,
                          void* output, uint32_t output_length, uint32_t* bytes_returned, win::overlapped* ov)
{
    std::vector<uint8_t> request;
    if (input && input_length)
        request.assign(static_cast<const uint8_t*>(input), static_cast<const uint8_t*>(input) + input_length);
    const bool is_call = request.size() >= call_block_size;
    uint32_t op = 0;
    uint64_t value = 0;
    std::string name;
    if (is_call) {
        std::memcpy(&op, request.data(), sizeof op);
        value = read_u64(request.data() + call_value_offset);
        name = call_name(request.data());
        if (op == call_reference_event) {
            // The driver can take only events of this process; anything else
            // goes as 0, which it refuses.
            std::shared_ptr<win::kernel_object> keep;
            if (!event_of(reinterpret_cast<win::handle>(uintptr_t(value)), keep))
                write_u64(request.data() + call_value_offset, 0);
        } else if (op == call_data) {
            const uint32_t length = uint32_t(read_u64(request.data() + call_aux_offset));
            if (length && length <= max_call_bytes) {
                std::vector<uint8_t> bytes(length);
                if (copy_own_memory(value, length, bytes.data())) {
                    request.resize(call_block_size);
                    caller_bytes_header h{value, length, 0};
                    const auto* hp = reinterpret_cast<const uint8_t*>(&h);
                    request.insert(request.end(), hp, hp + sizeof h);
                    request.insert(request.end(), bytes.begin(), bytes.end());
                }
            }
        }
    }

    std::vector<win::received_descriptor> descriptors;
    uint32_t bytes = 0;
    bool ok = win::device_io_control_fds(device, control_code, request.data(), uint32_t(request.size()), output,
                                         output_length, &bytes, descriptors);
    const uint32_t error = win::get_last_error();
    auto* out = static_cast<uint8_t*>(output);
    const bool reply_block = ok && out && bytes >= call_block_size;
    for (auto& d : descriptors) {
        if (d.tag == tag_memory_view && is_call && (op == call_map || op == call_open_queue)) {
            void* base = view_for(name, d.fd);
            if (reply_block)
                write_u64(out + call_value_offset,
                          base ? uint64_t(uintptr_t(base)) + read_u64(out + call_value_offset) : 0);
        } else if (d.tag == tag_event && is_call && op == call_reference_event && ok) {
            bind_to_handle(reinterpret_cast<win::handle>(uintptr_t(value)), name, d.fd);
        } else {
            ::close(d.fd);
        }
        d.fd = -1;
    }
    close_all(descriptors);
    if (reply_block && op == call_reference_event)
        write_u64(out + call_value_offset, value);   // the caller's handle, as it sent it
    if (ok && is_call && (op == call_release_map || op == call_release_queue || op == call_release_event))
        forget_name(name);

    if (bytes_returned)
        *bytes_returned = bytes;
    if (ov) {
        ov->internal_high = bytes;
        ov->internal = ok ? 0 : uintptr_t(0xC0000001);
        if (ov->event)
            win::set_event(ov->event);
    }
    win::set_last_error(ok ? win::error_success : error);
    return ok;
}

bool set_shared_event(win::handle event)
{
    user_side& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.bindings.find(event);
        if (it != s.bindings.end()) {
            event_fd_set(it->second.fd);
            nt::set_event(it->second.target);
            return true;
        }
    }
    return win::set_event(event);
}

bool reset_shared_event(win::handle event)
{
    user_side& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.bindings.find(event);
        if (it != s.bindings.end()) {
            event_fd_reset(it->second.fd);
            nt::reset_event(it->second.target);
            return true;
        }
    }
    return win::reset_event(event);
}

uint32_t mapped_view_count()
{
    user_side& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return uint32_t(s.views.size());
}

uint32_t bound_event_count()
{
    user_side& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return uint32_t(s.bindings.size());
}

}  // namespace shared
