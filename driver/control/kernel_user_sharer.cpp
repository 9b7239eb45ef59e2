// kernel_user_sharer.cpp: the table, the request and the releases. Mapping,
// referencing, callbacks and every clean-up job run with the table's lock
// released; a memory share keeps one view per process, and a queue or an
// event belongs to one process at a time: another process that asks for it
// is refused rather than handed the holder's address or event.
#include "driver/control/kernel_user_sharer.h"

#include <algorithm>
#include <cstring>

#include "common/format/tformat.h"
#include "driver/control/sh_event.h"
#include "driver/control/sh_queue.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/process.h"
#include "platform/shared/event_object.h"

namespace {

// One size checks the input length, the output length and the buffer, and it is also the byte
// count reported back, because the reply is the same block written over the request.
constexpr uint32_t call_block_size = sizeof(ku_call_block);

// Both callers unlock the table before coming here and pass a copy of the holder's id, so no trace
// text is formatted under the lock.
void trace_refusal(std::string_view name, uintptr_t holder, uintptr_t pid)
{
    cl::trace_format(&cl::msg_tracer, "ku_call: %? is held by process %?, refused for process %?\n",
                     std::string(name), holder, pid);
}

}  // namespace

// Repeats the shutdown for an object destroyed without one; after an explicit shutdown() the
// shut_down flag makes this call return at once.
kernel_user_sharer::~kernel_user_sharer()
{
    shutdown();
}

// Find or add, with the lock held by the caller. Only the registering methods use it; requests go
// through find_locked, so a name sent by a process never adds an entry to the table.
kernel_user_sharer::ku_info& kernel_user_sharer::entry_locked(std::string_view name)
{
    auto it = shares.find(name);
    if (it == shares.end())
        it = shares.emplace(std::string(name), ku_info{}).first;
    return it->second;
}

// Returns null for an unknown name and leaves the table as it is. The caller must hold the lock,
// and a method that drops the lock looks the name up again instead of keeping the pointer.
kernel_user_sharer::ku_info* kernel_user_sharer::find_locked(std::string_view name)
{
    auto it = shares.find(name);
    return it == shares.end() ? nullptr : &it->second;
}

// Returns the entry under this name even when it already existed, possibly with another kind, so
// the two typed wrappers check share_kind before they cast. After shutdown it returns null and the
// new object is deleted.
kernel_user_sharer::ku_info* kernel_user_sharer::create_share(std::string_view name, uint32_t kind)
{
    // The object is made before the lock is taken, and dropped after it is
    // released when the share has one already.
    sh_queue* q = kind == kind_queue ? new sh_queue : nullptr;
    cl::sh_event* e = kind == kind_event ? new cl::sh_event : nullptr;
    ku_info* result = nullptr;
    {
        cl::mutex_auto guard(&lock);
        if (!shut_down) {
            ku_info& info = entry_locked(name);
            result = &info;
            // Made once: the table owns the object until shutdown and driver
            // entry keeps its pointer, so a release (which clears in_use) must
            // not lead to a second one.
            if (!info.in_use && !info.share_object) {
                // Clearing both locals hands the object to the table; the deletes after the lock
                // then get null. If the entry was taken already, the locals still point to the
                // spare object and the deletes destroy it.
                info.share_object = q ? static_cast<void*>(q) : static_cast<void*>(e);
                q = nullptr;
                e = nullptr;
                info.in_use = true;
                info.share_kind = kind;
                // Zero means that no process holds the share, so the first one to ask for it
                // becomes the holder.
                info.owner_pid = 0;
            }
        }
    }
    delete q;
    delete e;
    return result;
}

sh_queue* kernel_user_sharer::create_queue_share(std::string_view name)
{
    ku_info* info = create_share(name, kind_queue);
    return info && info->share_kind == kind_queue ? static_cast<sh_queue*>(info->share_object) : nullptr;
}

cl::sh_event* kernel_user_sharer::create_event_share(std::string_view name)
{
    ku_info* info = create_share(name, kind_event);
    return info && info->share_kind == kind_event ? static_cast<cl::sh_event*>(info->share_object) : nullptr;
}

// Registering a name again replaces the kind, both functions and the context together. The public
// wrappers pass null for the function they don't use, so none from an earlier registration stays
// behind.
void kernel_user_sharer::add_callback(std::string_view name, uint32_t kind, signal_function signal_fn,
                                      data_function data_fn, void* context, bool call_at_cleanup)
{
    cl::mutex_auto guard(&lock);
    if (shut_down)
        return;
    ku_info& info = entry_locked(name);
    info.share_kind = kind;
    info.signal = signal_fn;
    info.data = data_fn;
    info.context = context;
    info.call_at_cleanup = call_at_cleanup;
}

void kernel_user_sharer::add_signal_callback(std::string_view name, signal_function function, void* context,
                                             bool call_at_cleanup)
{
    add_callback(name, kind_signal, function, nullptr, context, call_at_cleanup);
}

void kernel_user_sharer::add_data_callback(std::string_view name, data_function function, void* context,
                                           bool call_at_cleanup)
{
    add_callback(name, kind_data, nullptr, function, context, call_at_cleanup);
}

// The table stores the address but doesn't own the block: shutdown deletes queue and event objects
// only, and the registrant frees its memory itself.
void kernel_user_sharer::add_memory_share(std::string_view name, void* address, uint32_t size)
{
    cl::mutex_auto guard(&lock);
    if (shut_down)
        return;
    ku_info& info = entry_locked(name);
    info.share_kind = kind_memory;
    info.share_object = address;
    info.share_size = size;
}

// Runs under the lock and may only queue work in jobs, so each caller must finish with
// run_cleanups. A pid of 0 means every process: it drops all views and skips the holder test for
// queues and events.
void kernel_user_sharer::user_mode_cleanup(ku_info& info, uintptr_t pid, bool unmap_allowed)
{
    switch (info.share_kind) {
    case kind_memory: {
        // A process's view goes with its own release or its end; the job frees
        // the driver's descriptor of it.
        auto gone = std::stable_partition(info.views.begin(), info.views.end(),
                                          [pid](const user_view& v) { return pid && v.pid != pid; });
        for (auto it = gone; it != info.views.end(); ++it) {
            // The pointer is copied into the job because the view that holds it is erased below,
            // before the job runs.
            shared::mdl* m = it->mdl;
            jobs.push_back([m] { shared::free_mdl(m); });
        }
        info.views.erase(gone, info.views.end());
        info.in_use = !info.views.empty();
        // The owner of a memory share is one of the processes with a view. With views of 100 and
        // 200 and owner 200, a release by 200 leaves owner 100, while a release by 100 leaves
        // owner 200. With no view left it is 0.
        if (info.views.empty() || info.owner_pid == pid)
            info.owner_pid = info.views.empty() ? 0 : info.views.back().pid;
        break;
    }
    case kind_queue:
        if (pid && info.owner_pid != pid)
            break;   // not the holder: its release must not close the holder's queue
        if (auto* q = static_cast<sh_queue*>(info.share_object))
            q->free(jobs, unmap_allowed);
        info.owner_pid = 0;
        info.in_use = false;
        break;
    case kind_event:
        if (pid && info.owner_pid != pid)
            break;
        if (auto* e = static_cast<cl::sh_event*>(info.share_object))
            e->release_reference();
        info.owner_pid = 0;
        info.in_use = false;
        break;
    case kind_signal:
        if (info.call_at_cleanup && info.signal) {
            signal_function f = info.signal;
            void* c = info.context;
            jobs.push_back([f, c] { f(c); });
        }
        break;
    case kind_data:
        if (info.call_at_cleanup && info.data) {
            data_function f = info.data;
            void* c = info.context;
            // The clean-up call passes zeros, so the callback sees the same arguments as for an
            // op_call request with value 0 and aux 0.
            jobs.push_back([f, c] { f(c, 0, 0); });
        }
        break;
    default:
        break;
    }
}

// Returns with the lock released, so a caller must not touch the table afterwards. The jobs run
// unlocked because they include registered callbacks, which may call back into this object.
void kernel_user_sharer::run_cleanups(cl::mutex_auto& guard)
{
    job_list run;
    // The swap happens under the lock, so each queued job goes to exactly one thread, and jobs
    // queued later wait for the next call.
    run.swap(jobs);
    if (guard.is_locked())
        guard.unlock();
    for (auto& job : run)
        job();
}

void kernel_user_sharer::remove_share(std::string_view name, uintptr_t pid)
{
    cl::mutex_auto guard(&lock);
    if (!alive)
        return;
    // Every process's view goes: the registrant is about to free the block.
    (void)pid;
    auto it = shares.find(name);
    if (it != shares.end())
        user_mode_cleanup(it->second, 0, true);
    run_cleanups(guard);
}

void kernel_user_sharer::process_cleanup(uintptr_t pid, bool all, bool unmap_allowed)
{
    cl::mutex_auto guard(&lock);
    for (auto& [name, info] : shares) {
        // The owner alone is not enough for memory shares, as it names one process only. If 100
        // and 200 have views and the owner is 200, the end of 100 is noticed through its view.
        const bool has_view = std::any_of(info.views.begin(), info.views.end(),
                                          [pid](const user_view& v) { return v.pid == pid; });
        // Signal shares record no holder, so their clean-up callback, if one was asked for, runs
        // on every call here, whichever process ended.
        if (all || info.share_kind == kind_signal || (pid && (info.owner_pid == pid || has_view)))
            user_mode_cleanup(info, all ? 0 : pid, unmap_allowed);
    }
    run_cleanups(guard);
}

void kernel_user_sharer::shutdown()
{
    std::vector<std::pair<uint32_t, void*>> objects;
    // Declared outside the locked block so that the swapped-out entries are destroyed after the
    // lock is released.
    share_map gone;
    {
        cl::mutex_auto guard(&lock);
        if (shut_down)
            return;
        // Both flags are set before the lock is first dropped, so a registration that arrives
        // while the clean-up jobs run is turned away and can't refill the table.
        alive = false;
        shut_down = true;
        for (auto& [name, info] : shares) {
            user_mode_cleanup(info, 0, false);
            if (info.share_kind == kind_queue || info.share_kind == kind_event)
                objects.emplace_back(info.share_kind, info.share_object);
        }
        // Requests that come later find no share.
        gone.swap(shares);
        run_cleanups(guard);
    }
    // The objects are deleted last, after their clean-up jobs have run and when no entry in the
    // table points to them.
    for (auto [kind, object] : objects) {
        if (kind == kind_queue)
            delete static_cast<sh_queue*>(object);
        else
            delete static_cast<cl::sh_event*>(object);
    }
}

// Copies the whole entry under the lock, so the caller gets a snapshot that later changes don't
// reach. When the name is unknown, out is left untouched.
bool kernel_user_sharer::query(std::string_view name, ku_info& out)
{
    cl::mutex_auto guard(&lock);
    const ku_info* info = find_locked(name);
    if (!info)
        return false;
    out = *info;
    return true;
}

// Maps in three steps: copy address and size under the lock, map without it, then lock again and
// record the view. A missing share or a failed mapping shows only as a reply of 0, as the status
// is success in both cases.
nt::status kernel_user_sharer::map_share(std::string_view name, uintptr_t pid, nt::irp* request, uint64_t& reply)
{
    reply = 0;
    void* block;
    uint32_t size;
    {
        cl::mutex_auto guard(&lock);
        const ku_info* info = find_locked(name);
        if (!info || info->share_kind != kind_memory || !info->share_object)
            return nt::status::success;
        block = info->share_object;
        size = info->share_size;
    }
    // A process that maps it again is handed its view again: it finds the
    // view it has and maps nothing.
    const size_t handed = request->descriptors.size();
    shared::mdl* m = shared::allocate_mdl(block, size);
    uint64_t address = 0;
    if (!m || !nt::success(shared::map_to_requester(m, request, &address))) {
        shared::free_mdl(m);
        return nt::status::success;   // not mapped: the reply says 0
    }
    // Ownership of the descriptor is settled below: a new view takes it and spare becomes null,
    // while a process that already had a view keeps its old descriptor and this one is freed.
    shared::mdl* spare = m;
    {
        cl::mutex_auto guard(&lock);
        ku_info* info = find_locked(name);
        // The lock was open during the mapping, so the share may have been removed or registered
        // with another block or size. Recording the view then would hand out an address of the old
        // block.
        if (!info || info->share_kind != kind_memory || info->share_object != block || info->share_size != size) {
            // The share was registered anew meanwhile: this mapping is undone.
            guard.unlock();
            shared::withdraw_views(request, handed);
            shared::free_mdl(m);
            return nt::status::success;
        }
        auto view = std::find_if(info->views.begin(), info->views.end(),
                                 [pid](const user_view& v) { return v.pid == pid; });
        if (view == info->views.end()) {
            info->views.push_back({pid, m, address});
            spare = nullptr;
        } else {
            address = view->user_address;
        }
        info->in_use = true;
        info->owner_pid = pid;
    }
    shared::free_mdl(spare);
    reply = address;
    return nt::status::success;
}

// value carries the wanted size in bytes on the way in, of which the low 32 bits are used, and the
// mapped address on the way out. Refusals and failures set it to 0.
nt::status kernel_user_sharer::open_queue(std::string_view name, uintptr_t pid, nt::irp* request, uint64_t& value)
{
    sh_queue* q;
    {
        cl::mutex_auto guard(&lock);
        ku_info* info = find_locked(name);
        if (!info || info->share_kind != kind_queue || !info->share_object)
            return nt::status::success;   // the block goes back unchanged
        // With holder 100, a request from 100 passes and may open again, one from 200 is refused,
        // and with holder 0 anyone passes.
        if (info->owner_pid && info->owner_pid != pid) {
            const uintptr_t holder = info->owner_pid;
            guard.unlock();
            trace_refusal(name, holder, pid);
            value = 0;
            return nt::status::sharing_violation;
        }
        // The holder is set before the unlocked open, so a second process that arrives during the
        // open is refused instead of opening the same queue.
        info->owner_pid = pid;
        q = static_cast<sh_queue*>(info->share_object);
    }
    uint64_t address = 0;
    nt::status s = q->open(uint32_t(value), request, &address);
    if (!nt::success(s)) {
        cl::mutex_auto guard(&lock);
        ku_info* info = find_locked(name);
        // A holder whose repeated open fails still has its earlier queue, so it stays the owner as
        // long as is_open() says so.
        if (info && info->owner_pid == pid && !q->is_open())
            info->owner_pid = 0;   // nothing is held after a failed first open
        guard.unlock();
        cl::trace_format(&cl::msg_tracer, "ku_call: cannot open queue %? of %? bytes (status %#x)\n",
                         std::string(name), uint32_t(value), uint32_t(nt::value(s)));
        value = 0;
        return s;
    }
    value = address;
    return nt::status::success;
}

nt::status kernel_user_sharer::reference_event(std::string_view name, uintptr_t pid, nt::irp* request,
                                               uint64_t handle_value)
{
    cl::sh_event* e;
    {
        cl::mutex_auto guard(&lock);
        ku_info* info = find_locked(name);
        if (!info || info->share_kind != kind_event || !info->share_object)
            return nt::status::success;
        if (info->owner_pid && info->owner_pid != pid) {
            const uintptr_t holder = info->owner_pid;
            guard.unlock();
            trace_refusal(name, holder, pid);
            return nt::status::sharing_violation;
        }
        info->owner_pid = pid;
        e = static_cast<cl::sh_event*>(info->share_object);
    }
    // The previous reference is dropped first, so a holder that sends a new handle replaces its
    // event. If the new handle can't be referenced, the share ends up without event and without
    // holder.
    e->release_reference();
    std::shared_ptr<shared::event_object> referenced;
    if (nt::success(shared::reference_event_by_handle(handle_value, request, referenced))) {
        e->hold(std::move(referenced));
    } else {
        cl::mutex_auto guard(&lock);
        ku_info* info = find_locked(name);
        if (info && info->owner_pid == pid)
            info->owner_pid = 0;   // it holds no event, so nobody holds it
    }
    return nt::status::success;
}

// Copies just the callback fields, so signal() and call() can run the function after the lock is
// released. It fails when the name belongs to another kind, which keeps a signal request from
// reaching a data callback.
bool kernel_user_sharer::callback_of(std::string_view name, uint32_t kind, ku_info& out)
{
    cl::mutex_auto guard(&lock);
    const ku_info* info = find_locked(name);
    if (!info || info->share_kind != kind)
        return false;
    out.signal = info->signal;
    out.data = info->data;
    out.context = info->context;
    return true;
}

void kernel_user_sharer::signal(std::string_view name)
{
    ku_info callback;
    if (callback_of(name, kind_signal, callback) && callback.signal)
        callback.signal(callback.context);
}

void kernel_user_sharer::call(std::string_view name, const nt::irp* request, uint64_t value, uint32_t aux)
{
    ku_info callback;
    if (callback_of(name, kind_data, callback) && callback.data) {
        // The callback may read the caller's memory the request carries.
        shared::caller_memory_scope scope(request, call_block_size);
        callback.data(callback.context, value, aux);
    }
}

// Passes the caller's own id, so a process gives up its own view, queue or event and nobody
// else's. An unknown name does nothing.
void kernel_user_sharer::release(std::string_view name, uintptr_t pid)
{
    cl::mutex_auto guard(&lock);
    auto it = shares.find(name);
    if (it != shares.end())
        user_mode_cleanup(it->second, pid, true);
    run_cleanups(guard);
}

// Works on a copy of the block and writes it back at the end, also after a refusal, so the caller
// sees the changed call_value next to the status.
nt::status kernel_user_sharer::ioctl(nt::irp* request)
{
    if (request->input_length < call_block_size || request->output_length < call_block_size ||
        request->system_buffer.size() < call_block_size)
        return nt::status::buffer_too_small;
    request->information = call_block_size;
    ku_call_block block;
    std::memcpy(&block, request->system_buffer.data(), call_block_size);
    // The name ends at its NUL or at the end of the field, whichever is first.
    const std::string_view name(block.share_name, strnlen(block.share_name, sizeof block.share_name));
    // The id comes from the running thread and not from the block, so a process can't name another
    // as the holder. It also means the request must be handled on the caller's own thread.
    const uintptr_t pid = nt::thread_process_id(nt::current_thread());

    nt::status s = nt::status::success;
    switch (block.opcode) {
    case op_map:
        s = map_share(name, pid, request, block.call_value);
        break;
    case op_open_queue:
        s = open_queue(name, pid, request, block.call_value);
        break;
    case op_reference_event:
        s = reference_event(name, pid, request, block.call_value);
        break;
    // The three release codes act alike: what is released depends on the kind of the share found
    // under the name, not on the code sent.
    case op_release_map:
    case op_release_queue:
    case op_release_event:
        release(name, pid);
        break;
    case op_signal:
        signal(name);
        break;
    case op_call:
        call(name, request, block.call_value, uint32_t(block.call_aux));
        break;
    default:
        break;   // unknown operations change nothing
    }
    std::memcpy(request->system_buffer.data(), &block, call_block_size);
    return s;
}

namespace {
kernel_user_sharer* the_sharer = nullptr;
}

kernel_user_sharer* global_sharer()
{
    return the_sharer;
}

// A second call changes nothing. Failure to register the exit handler is reported through
// rt::init_error.
void kernel_user_sharer_init()
{
    if (the_sharer)
        return;
    the_sharer = new kernel_user_sharer;
    if (!the_sharer || rt::atexit(kernel_user_sharer_shutdown) != 0)
        rt::init_error = true;
}

void kernel_user_sharer_shutdown()
{
    kernel_user_sharer* s = the_sharer;
    if (!s)
        return;
    // The global pointer stays set during the shutdown, so clean-up callbacks can still reach the
    // sharer through global_sharer(). It is cleared before the delete, and a later call finds null
    // and returns.
    s->shutdown();
    the_sharer = nullptr;
    delete s;
}
