// ndis_connection.cpp: life of the adapter connection: its place in the
// adapter list, its timer jobs, and the flush of its completion batches.
#include "driver/ndis/ndis_connection.h"

#include <algorithm>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/timer/passive_timer.h"
#include "common/trace/tracer.h"
#include "driver/control/driver_statics.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/port_side.h"

std::vector<ndis_connection*> adapter_list;

namespace {
std::atomic<uint64_t> adapter_serials{1};
}  // namespace
nt::kevent adapter_list_mutex = [] {
    nt::kevent e;
    nt::initialize_event(&e, nt::event_type::synchronization, true);
    return e;
}();

void adapter_list_lock() { nt::wait_for_single_object(&adapter_list_mutex, nullptr); }
void adapter_list_unlock() { nt::set_event(&adapter_list_mutex); }

ndis_connection::ndis_connection(ndis::handle module_handle)
    : filter_handle(module_handle), serial(adapter_serials.fetch_add(1))
{
    adapter_end = 1;
    supported_oids.insert(0x00010101);   // OID_GEN_SUPPORTED_LIST
    adapter_list_lock();
    adapter_list.push_back(this);
    adapter_list_unlock();
}

// Once, 25 ms after a completion came to wait alone in its batch: an idle
// adapter keeps no timer running. The job takes the mark off before it
// flushes, so that a completion that comes to an emptied batch arms it again.
void ndis_connection::arm_completion_flush()
{
    if (flush_armed.exchange(true))
        return;
    cl::add_timer(fast_timer(), &completion_job, std::function<void()>([this] {
                      flush_armed = false;
                      flush_completions();
                  }),
                  uint64_t(25), cl::timer_one_shot, true);
}

ndis_connection::~ndis_connection()
{
    adapter_list_lock();
    adapter_list.erase(std::remove(adapter_list.begin(), adapter_list.end(), this), adapter_list.end());
    adapter_list_unlock();
    cl::cancel_timer(&connect_job);
    cl::cancel_timer(&completion_job);
    cl::cancel_timer(&status_job);
    if (had_ports)
        chain_unlink_connection(this, is_wan);
    cl::trace_format(&cl::msg_tracer, "deleted ndis_connection %p\n", static_cast<void*>(this));
    // Lists still waiting in a batch go back now: with the timer job gone
    // nothing else would hand them to NDIS.
    flush_completions();
    nbl_pool_free(pool);
}

void ndis_connection::flush_batch(bool is_send)
{
    completion_batch& b = batches[is_send ? 1 : 0];
    std::vector<completion_entry> taken;
    {
        nt::lock_queue_handle h;
        nt::acquire_in_stack_queued_spin_lock(&b.lock, &h);
        taken.swap(b.entries);
        nt::release_in_stack_queued_spin_lock(&h);
    }
    // The flush may run at passive level on the timer's thread.
    for (const completion_entry& e : taken) {
        if (is_send)
            ndis::f_send_net_buffer_lists_complete(filter_handle, e.first, e.flags & ~1u);
        else
            ndis::f_return_net_buffer_lists(filter_handle, e.first, e.flags & ~1u);
    }
}

void ndis_connection::flush_completions()
{
    flush_batch(true);
    flush_batch(false);
}
