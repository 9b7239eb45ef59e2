// kernel_user_sharer.h: the one table of named objects that the driver
// shares with user programs ("shares"): events a program waits on, ring
// queues through which the driver hands it records, blocks of driver memory
// it maps and reads, and callbacks it triggers. The driver creates or
// registers every share by name; a program opens one with the 88-byte
// request of control codes 0x80002000 and 0x8000201c. When a process closes
// its last handle of the control device, what it held is released; at
// unload everything is released and the table destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/mutex_auto.h"
#include "driver/common/runtime.h"
#include "platform/nt/io.h"
#include "platform/shared/memory.h"

namespace cl {
class sh_event;
}
class sh_queue;

// The request and reply of the control-device call, read and written in
// place (the same buffer is input and output); little-endian.
struct ku_call_block {
    uint32_t opcode;         // 0 to 7, below
    char share_name[68];     // 8-bit characters, NUL-terminated within the field
    uint64_t call_value;     // in: queue size (low 32 bits), event handle, first callback value;
                             // out: user address (map, open queue)
    uint64_t call_aux;       // in: second callback value (low 32 bits passed on)
};
static_assert(sizeof(ku_call_block) == 88);
static_assert(offsetof(ku_call_block, share_name) == 4 && offsetof(ku_call_block, call_value) == 72 &&
              offsetof(ku_call_block, call_aux) == 80);

inline constexpr uint32_t ku_call_ioctl = 0x80002000;
inline constexpr uint32_t ku_call_ioctl_tray = 0x8000201c;

class kernel_user_sharer : public rt::pool_object {
public:
    // Kinds of share.
    static constexpr uint32_t kind_memory = 0, kind_queue = 2, kind_event = 4, kind_signal = 6, kind_data = 7;
    // Request operations: 1, 3 and 5 release whatever the share's kind.
    static constexpr uint32_t op_map = 0, op_release_map = 1, op_open_queue = 2, op_release_queue = 3,
                              op_reference_event = 4, op_release_event = 5, op_signal = 6, op_call = 7;

    using signal_function = void (*)(void* context);
    using data_function = void (*)(void* context, uint64_t value, uint32_t aux);
    using job_list = std::vector<std::function<void()>>;

    // One process's mapping of a memory share.
    struct user_view {
        uintptr_t pid = 0;
        shared::mdl* mdl = nullptr;
        uint64_t user_address = 0;
    };

    // One share; made with all fields zero by the first creation or
    // registration that names it.
    struct ku_info {
        uint32_t share_kind = 0;
        uintptr_t owner_pid = 0;      // the process that last mapped, opened or referenced it; 0 none
        bool in_use = false;          // memory: mapped by some process; queue, event: created, not released
        void* share_object = nullptr; // the memory block, the sh_queue or the cl::sh_event
        uint32_t share_size = 0;      // memory share bytes
        std::vector<user_view> views; // memory share: one per process that maps it
        signal_function signal = nullptr;
        data_function data = nullptr;
        void* context = nullptr;
        bool call_at_cleanup = false;
    };

    kernel_user_sharer() = default;
    // Shuts down when that was not done.
    ~kernel_user_sharer();
    kernel_user_sharer(const kernel_user_sharer&) = delete;
    kernel_user_sharer& operator=(const kernel_user_sharer&) = delete;

    // Creates the share once: kind 2 makes an empty queue, kind 4 an event
    // holding none, other kinds no object. A share that exists is returned
    // as it is. The entry lives until shutdown.
    ku_info* create_share(std::string_view name, uint32_t kind);
    // The object of a queue or event share that create_share made.
    sh_queue* create_queue_share(std::string_view name);
    cl::sh_event* create_event_share(std::string_view name);
    // Registrations; the last one for a name wins.
    void add_signal_callback(std::string_view name, signal_function function, void* context, bool call_at_cleanup);
    void add_data_callback(std::string_view name, data_function function, void* context, bool call_at_cleanup);
    // A block of shareable memory (shared::allocate_shareable) that user
    // programs may map; it stays the registrant's.
    void add_memory_share(std::string_view name, void* address, uint32_t size);

    // Releases a share for every process (a memory block about to be freed);
    // the entry stays. Nothing once the table is shut down.
    void remove_share(std::string_view name, uintptr_t pid);
    // At the close of a process's last handle: releases, in name order, every
    // share the process holds, every signal callback, and with `all` every
    // share. `unmap_allowed`: the close runs in that process's context.
    void process_cleanup(uintptr_t pid, bool all, bool unmap_allowed);
    // The handler of both control codes; the dispatcher completes the
    // request with the status (the reply length is 88 unless too short).
    nt::status ioctl(nt::irp* request);
    // The unload step: no more removals, every share released with no
    // process given, then the objects and entries destroyed.
    void shutdown();

    // A copy of a share's state (tests and listings); false when unknown.
    bool query(std::string_view name, ku_info& out);

private:
    using share_map = std::map<std::string, ku_info, std::less<>>;

    ku_info& entry_locked(std::string_view name);
    ku_info* find_locked(std::string_view name);
    // The release of one share; pid 0 releases it for every process.
    void user_mode_cleanup(ku_info& info, uintptr_t pid, bool unmap_allowed);
    // Runs the pending jobs after releasing the lock, in the order queued.
    void run_cleanups(cl::mutex_auto& guard);

    void add_callback(std::string_view name, uint32_t kind, signal_function signal_fn, data_function data_fn,
                      void* context, bool call_at_cleanup);
    // The function and context of a callback share of that kind.
    bool callback_of(std::string_view name, uint32_t kind, ku_info& out);
    nt::status map_share(std::string_view name, uintptr_t pid, nt::irp* request, uint64_t& reply);
    nt::status open_queue(std::string_view name, uintptr_t pid, nt::irp* request, uint64_t& value);
    nt::status reference_event(std::string_view name, uintptr_t pid, nt::irp* request, uint64_t handle_value);
    void signal(std::string_view name);
    void call(std::string_view name, const nt::irp* request, uint64_t value, uint32_t aux);
    void release(std::string_view name, uintptr_t pid);

    cl::lock_type lock{};   // guards shares, jobs and every ku_info
    share_map shares;
    job_list jobs;
    bool alive = true;
    bool shut_down = false;
};

// The driver's table: built by its static initialiser at image load, torn
// down by kernel_user_sharer_shutdown from the exit list. Null outside.
kernel_user_sharer* global_sharer();
// The static initialiser: builds the table and registers its shutdown on the
// exit list; sets the initialisation-error flag when memory is short.
void kernel_user_sharer_init();
void kernel_user_sharer_shutdown();
