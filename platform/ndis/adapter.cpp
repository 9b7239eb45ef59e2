// adapter.cpp: the NDIS side of an adapter stack, written once for every
// backend: the module a filter driver attaches, the edges' lists and their
// accounting, the miniport's OID answers and the NdisF calls through which
// the module reaches them; frames leave through the adapter's wire.
#include "platform/ndis/adapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/ndis/node_cache.h"
#include "platform/ndis/wire.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/pool.h"

namespace ndis {

struct adapter::module {
    adapter* owner = nullptr;
    registered_filter filter;
    handle context = nullptr;
    bool context_set = false;
    // detaching: the module's lists are back and no call may enter it any
    // more; the detach handler runs once the calls inside have left.
    enum class state { attaching, paused, running, pausing, detaching } st = state::attaching;
    bool has_optional = false;
    filter_partial_characteristics optional;
    std::u16string guid_name;

    const filter_driver_characteristics& chars() const { return filter.characteristics; }
    send_net_buffer_lists_handler send_handler() const
    {
        return has_optional && optional.send_net_buffer_lists ? optional.send_net_buffer_lists
                                                              : chars().send_net_buffer_lists;
    }
    send_net_buffer_lists_complete_handler send_complete_handler() const
    {
        return has_optional && optional.send_net_buffer_lists_complete ? optional.send_net_buffer_lists_complete
                                                                       : chars().send_net_buffer_lists_complete;
    }
    receive_net_buffer_lists_handler receive_handler() const
    {
        return has_optional && optional.receive_net_buffer_lists ? optional.receive_net_buffer_lists
                                                                 : chars().receive_net_buffer_lists;
    }
    return_net_buffer_lists_handler return_handler() const
    {
        return has_optional && optional.return_net_buffer_lists ? optional.return_net_buffer_lists
                                                                : chars().return_net_buffer_lists;
    }
};

namespace {

using module = adapter::module;

module* module_of(handle filter_handle) { return static_cast<module*>(filter_handle); }

struct adapter_list {
    std::mutex lock;
    std::vector<adapter*> adapters;
};
adapter_list& adapter_registry()
{
    static adapter_list* l = new adapter_list;
    return *l;
}

// Marks in a list's sim_state: at its owner, or on its way back (taken by
// one completion or return: another one finds it not lent). A lent list
// carries its adapter's mark: the adapter's number times four, plus one
// for a send and two for a receive.
constexpr uint32_t at_home = 0, coming_back = 3;
std::atomic<uint32_t> adapters_made{0};
uint32_t next_lent_marks() { return (adapters_made.fetch_add(1, std::memory_order_relaxed) + 1) << 2; }

// Frame bytes the edges copy come from per-thread caches of blocks that
// hold any frame of a standard MTU with a tag; longer ones from the heap.
struct frame_block {
    alignas(16) uint8_t bytes[2048];
};
using frame_block_cache = node_cache<frame_block, whole_object_traits<frame_block, 1024>>;
using buffer_cache = node_cache<net_buffer, whole_object_traits<net_buffer, 4096>>;
// Set in the first MDL's process of a frame whose bytes are a frame block.
void* const block_mark = reinterpret_cast<void*>(uintptr_t(0x424b));
// Set in miniport_reserved[0] of a receive indicated with the resources
// flag: the miniport takes it back when the indication returns.
void* const resources_mark = reinterpret_cast<void*>(uintptr_t(0x5245));
// Set in the MDL's process of a frame the backend handed over as owned: its
// buffer goes back to the backend. An owned buffer of another caller carries
// no mark and is freed.
void* const owned_mark = reinterpret_cast<void*>(uintptr_t(0x4f57));
// Set in protocol_reserved[1] of a list the protocol sends again and again.
void* const reusable_mark = reinterpret_cast<void*>(uintptr_t(0x5255));
// Set in protocol_reserved[0] / miniport_reserved[1] of a list that the edge
// handed to the module (not straight across).
void* const via_module_mark = reinterpret_cast<void*>(uintptr_t(0x564d));
// A send the miniport has carries in miniport_reserved[0] the module it came
// through (null: the protocol's own, past any module), so that a list the
// wire keeps and hands back later completes the way it came.
module* sent_through(const net_buffer_list* l) { return static_cast<module*>(l->miniport_reserved[0]); }

// An MDL of the edges' own, cleared.
mdl* edge_mdl()
{
    mdl* m = mdl_cache::take();
    if (!m)
        return new mdl;
    *m = mdl{};
    return m;
}

}  // namespace

frame buffer_bytes(const net_buffer* b)
{
    frame f;
    f.reserve(b->data_length);
    uint32_t offset = b->current_mdl_offset;
    for (mdl* m = b->current_mdl; m && f.size() < b->data_length; m = m->next, offset = 0) {
        uint8_t* p = static_cast<uint8_t*>(mdl_system_address(m));
        if (!p || offset > m->byte_count)
            break;
        uint32_t n = std::min<uint32_t>(m->byte_count - offset, uint32_t(b->data_length - f.size()));
        f.insert(f.end(), p + offset, p + offset + n);
    }
    return f;
}

namespace {

// Answers a query from a value of a few bytes.
// Whether the request's buffer takes size bytes; when it does not, the
// request says what it needs: a buffer too short, or none at all (a null
// buffer is refused whatever length it claims).
bool buffer_takes(oid_request& r, uint32_t size, status& result)
{
    if (r.information_buffer && r.information_buffer_length >= size)
        return true;
    r.bytes_needed = size;
    r.bytes_written = 0;
    result = r.information_buffer ? status_buffer_too_short : status_invalid_length;
    return false;
}

status answer_bytes(oid_request& r, const void* value, uint32_t size)
{
    if (status refused; !buffer_takes(r, size, refused))
        return refused;
    if (size)
        std::memcpy(r.information_buffer, value, size);
    r.bytes_written = size;
    r.bytes_needed = 0;
    return status::success;
}

}  // namespace

adapter::adapter(const adapter_description& description, std::unique_ptr<wire> w)
    : config(description), edges(std::move(w)), lent_send_mark(next_lent_marks() + 1),
      lent_receive_mark(lent_send_mark + 1)
{
    net_buffer_list_pool_parameters p;
    p.header = {object_type_default, net_buffer_list_pool_parameters_revision_1, 16};
    p.protocol_id = protocol_id_tcp_ip;
    p.allocate_net_buffer = true;
    // The edges' own pools: faults are for the filter's allocations.
    sim_faults* saved = set_sim_faults(nullptr);
    p.pool_tag = nt::make_tag("simp");
    protocol_pool = allocate_net_buffer_list_pool(this, p);
    p.pool_tag = nt::make_tag("simm");
    miniport_pool = allocate_net_buffer_list_pool(this, p);
    set_sim_faults(saved);
    {
        std::lock_guard<std::mutex> g(adapter_registry().lock);
        adapter_registry().adapters.push_back(this);
    }
    std::vector<registered_filter> filters = registered_filters();
    if (!filters.empty())
        attach(filters.front());
}

const char* adapter::backend() const { return edges->backend(); }

bool adapter::start_wire() { return edges->start(*this); }

adapter::~adapter()
{
    // No new frames from the wire's threads while the module goes.
    edges->stop();
    detach_filter();
    wait_requests();
    {
        std::lock_guard<std::mutex> g(adapter_registry().lock);
        auto& v = adapter_registry().adapters;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    // Lists a wire still keeps complete while the records of the modules
    // they came through are there to be told apart.
    edges->give_back(*this);
    for (module* m : retired)
        delete m;
    free_net_buffer_list_pool(protocol_pool);
    free_net_buffer_list_pool(miniport_pool);
}

uint32_t adapter_count()
{
    std::lock_guard<std::mutex> g(adapter_registry().lock);
    return uint32_t(adapter_registry().adapters.size());
}

void attach_filter_everywhere(const registered_filter& filter)
{
    std::vector<adapter*> all;
    {
        std::lock_guard<std::mutex> g(adapter_registry().lock);
        all = adapter_registry().adapters;
    }
    for (adapter* a : all)
        if (!a->attached())
            a->attach(filter);
}

void detach_filter_everywhere(handle filter_driver_handle)
{
    std::vector<adapter*> all;
    {
        std::lock_guard<std::mutex> g(adapter_registry().lock);
        all = adapter_registry().adapters;
    }
    for (adapter* a : all) {
        module* m = a->attached_module();
        if (m && m->filter.filter_driver_handle == filter_driver_handle)
            a->detach_filter();
    }
}

// --- lists ------------------------------------------------------------------

net_buffer_list* adapter::build_list(handle pool, const std::vector<frame>& frames, uint32_t piece)
{
    net_buffer_list* l = nullptr;
    net_buffer* last = nullptr;
    for (const frame& f : frames) {
        const bool in_block = f.size() <= sizeof(frame_block);
        frame_block* block = in_block ? frame_block_cache::take() : nullptr;
        if (in_block && !block)
            block = new frame_block;
        uint8_t* data = block ? block->bytes : new uint8_t[f.size()];
        std::memcpy(data, f.data(), f.size());
        mdl* chain = nullptr;
        mdl** tail = &chain;
        uint32_t step = piece ? piece : uint32_t(f.size());
        for (uint32_t at = 0; at < f.size(); at += step) {
            // The edges' own MDLs come from plain memory: no fault applies.
            mdl* m = edge_mdl();
            m->size = uint16_t(sizeof(mdl));
            m->mdl_flags = mdl_source_is_nonpaged_pool;
            m->mapped_system_va = data + at;
            m->start_va = data + at;
            m->byte_count = std::min<uint32_t>(step, uint32_t(f.size() - at));
            *tail = m;
            tail = &m->next;
        }
        if (block)
            chain->process = block_mark;
        net_buffer* b;
        if (!l) {
            // Set aside only when a test installed one: the exchange is a
            // locked instruction on every list otherwise.
            sim_faults* saved = current_sim_faults() ? set_sim_faults(nullptr) : nullptr;
            l = allocate_net_buffer_and_net_buffer_list(pool, 0, 0, chain, 0, uint32_t(f.size()));
            if (saved)
                set_sim_faults(saved);
            b = l->first_net_buffer;
        } else {
            b = buffer_cache::take();
            if (b)
                *b = net_buffer{};
            else
                b = new net_buffer;
            b->mdl_chain = chain;
            b->current_mdl = chain;
            b->data_length = uint32_t(f.size());
            last->next = b;
        }
        last = b;
    }
    return l;
}

void adapter::release_list(net_buffer_list* l)
{
    net_buffer* b = l->first_net_buffer;
    while (b) {
        net_buffer* next = b->next;
        if (b->mdl_chain && b->mdl_chain->process == owned_mark)
            edges->reuse(static_cast<uint8_t*>(b->mdl_chain->mapped_system_va));
        else if (b->mdl_chain && b->mdl_chain->process == block_mark)
            frame_block_cache::give(reinterpret_cast<frame_block*>(b->mdl_chain->mapped_system_va));
        else if (b->mdl_chain)
            delete[] static_cast<uint8_t*>(b->mdl_chain->mapped_system_va);
        for (mdl* m = b->mdl_chain; m;) {
            mdl* n = m->next;
            mdl_cache::give(m);
            m = n;
        }
        if (b != &l->first_buffer)
            buffer_cache::give(b);
        b = next;
    }
    l->first_net_buffer = nullptr;
    free_net_buffer_list(l);
}

// One list of one buffer per frame, chained; the buffers become the lists'.
net_buffer_list* adapter::build_owned(handle pool, const owned_frame* frames, uint32_t count, buffers_of whose)
{
    net_buffer_list* chain = nullptr;
    net_buffer_list** tail = &chain;
    // The edges' own allocations take no faults: set aside once a batch.
    sim_faults* saved = current_sim_faults() ? set_sim_faults(nullptr) : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        mdl* m = edge_mdl();
        m->size = uint16_t(sizeof(mdl));
        m->mdl_flags = mdl_source_is_nonpaged_pool;
        m->process = whose == buffers_of::backend ? owned_mark : nullptr;
        m->mapped_system_va = frames[i].data;
        m->start_va = frames[i].data;
        m->byte_count = frames[i].size;
        net_buffer_list* l = allocate_net_buffer_and_net_buffer_list(pool, 0, 0, m, 0, frames[i].size);
        *tail = l;
        tail = &l->next;
    }
    if (saved)
        set_sim_faults(saved);
    return chain;
}

void adapter::show_observers(net_buffer_list* lists, bool wire_side)
{
    if (observer_count.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> g(observer_lock);
    for (net_buffer_list* l = lists; l; l = l->next)
        for (net_buffer* b = l->first_net_buffer; b; b = b->next)
            for (frame_observer* o : observers)
                o->seen(*this, wire_side, b);
}

void adapter::add_observer(frame_observer* o)
{
    std::lock_guard<std::mutex> g(observer_lock);
    observers.push_back(o);
    observer_count.store(uint32_t(observers.size()), std::memory_order_release);
}

void adapter::remove_observer(frame_observer* o)
{
    std::lock_guard<std::mutex> g(observer_lock);
    std::erase(observers, o);
    observer_count.store(uint32_t(observers.size()), std::memory_order_release);
}

// --- module entry -----------------------------------------------------------

// Caller holds lock.
bool adapter::entry_allowed(bool new_traffic, const module* expected) const
{
    if (!current || !current->context_set || current->st == module::state::detaching)
        return false;
    if (expected && current != expected)
        return false;
    if (new_traffic && (detaching_now || current->st == module::state::attaching ||
                        current->st == module::state::pausing))
        return false;
    return true;
}

// Caller holds lock, having changed what entry_allowed reads.
void adapter::update_running()
{
    const bool open = current && current->context_set && current->st == module::state::running && !detaching_now;
    running_module.store(open ? current : nullptr);
}

// A call counts itself inside before it reads the running module, and a
// change of state clears the running module before it waits for the calls
// inside: either the change sees the call and waits, or the call sees no
// running module and asks entry_allowed under the lock.
bool adapter::enter_running(const module* expected)
{
    calls_inside.fetch_add(1);
    const module* m = running_module.load();
    if (m && (!expected || m == expected))
        return true;
    leave_module();
    return false;
}

bool adapter::enter_module(bool new_traffic, const module* expected)
{
    if (enter_running(expected))
        return true;
    std::lock_guard<std::mutex> g(lock);
    if (!entry_allowed(new_traffic, expected))
        return false;
    calls_inside.fetch_add(1);
    return true;
}

adapter::entry adapter::lend_and_enter(net_buffer_list* chain, uint32_t n, bool sends)
{
    const uint32_t mark = sends ? lent_send_mark : lent_receive_mark;
    for (net_buffer_list* l = chain; l; l = l->next)
        l->sim_state.store(mark, std::memory_order_relaxed);
    (sends ? lent_sends : lent_receives).fetch_add(n);
    if (enter_running(nullptr))
        return entry::entered;
    std::lock_guard<std::mutex> g(lock);
    if (entry_allowed(true, nullptr)) {
        calls_inside.fetch_add(1);
        return entry::entered;
    }
    return current ? entry::refused : entry::no_module;
}

bool adapter::take_back(net_buffer_list* l, uint32_t mark)
{
    // The mark is the only part of a list read before it is known lent.
    if (l->sim_state.compare_exchange_strong(mark, coming_back, std::memory_order_acquire))
        return true;
    ++faults;
    return false;
}

// As leave_module does for the calls inside: the list is counted back
// before the waiters' count is read, and a waiter counts itself before it
// reads the lists out; the waiter looks again whenever it is woken.
void adapter::count_back(bool sends)
{
    (sends ? completed_sends : returned_receives).fetch_add(1);
    if (waiting_for_lists.load() != 0) {
        std::lock_guard<std::mutex> g(lock);
        changed.notify_all();
    }
}

// The lists back are read first: every one of them was lent before, so the
// difference never goes below zero (it may count one that is coming back
// as still out).
uint32_t adapter::outstanding(bool sends) const
{
    const uint32_t back = (sends ? completed_sends : returned_receives).load();
    return (sends ? lent_sends : lent_receives).load() - back;
}

// The count and the waiters' count are each written before the other is
// read, so either the waiter sees no call inside or the leaver sees the
// waiter and wakes it under the lock.
void adapter::leave_module()
{
    if (calls_inside.fetch_sub(1) == 1 && waiting_for_calls.load() != 0) {
        std::lock_guard<std::mutex> g(lock);
        changed.notify_all();
    }
}

void adapter::wait_calls_out(std::unique_lock<std::mutex>& g)
{
    waiting_for_calls.fetch_add(1);
    changed.wait(g, [&] { return calls_inside.load() == 0; });
    waiting_for_calls.fetch_sub(1);
}

bool adapter::attached() const
{
    std::lock_guard<std::mutex> g(lock);
    return current != nullptr;
}

bool adapter::running() const
{
    std::lock_guard<std::mutex> g(lock);
    return current && current->st == module::state::running;
}

bool adapter::attach(const registered_filter& filter)
{
    module* m = new module;
    m->owner = this;
    m->filter = filter;
    // The module's name: the adapter's GUID, the filter's and an index.
    m->guid_name = config.net_cfg_instance_id + u"-" + filter.characteristics.unique_name + u"-0000";
    {
        std::lock_guard<std::mutex> g(lock);
        if (current) {
            delete m;
            return false;
        }
        current = m;
        update_running();
    }
    std::u16string miniport_name = u"\\DEVICE\\" + config.net_cfg_instance_id;
    std::u16string instance = config.instance_name;
    std::u16string guid = m->guid_name;
    auto counted = [](std::u16string& s) {
        nt::unicode_string u;
        u.buffer = s.data();
        u.length = uint16_t(s.size() * 2);
        u.maximum_length = u.length;
        return u;
    };
    filter_attach_parameters p;
    p.header = {0x8E, 1, 0};
    p.if_index = config.if_index + 1;
    p.filter_module_guid_name = counted(guid);
    p.base_miniport_if_index = config.if_index;
    p.base_miniport_instance_name = counted(instance);
    p.base_miniport_name = counted(miniport_name);
    p.media_connect_state = 1;
    p.xmit_link_speed = config.xmit_link_speed;
    p.rcv_link_speed = config.rcv_link_speed;
    p.mini_port_media_type = config.medium;
    p.mini_port_physical_medium_type = config.physical_medium;
    std::memcpy(p.current_mac_address, config.mac, 6);
    p.mac_address_length = 6;
    p.mtu_size = config.mtu;
    p.default_offload_configuration = config.has_offload ? &config.default_offload : nullptr;
    p.hd_split_current_config = config.has_hd_split ? &config.hd_split : nullptr;

    status st = filter.characteristics.attach ? filter.characteristics.attach(m, filter.driver_context, &p)
                                              : status::failure;
    if (!success(st) || !m->context_set) {
        std::lock_guard<std::mutex> g(lock);
        current = nullptr;
        update_running();
        delete m;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        m->st = module::state::paused;
        update_running();
    }
    return restart_filter();
}

bool adapter::restart_filter()
{
    module* m;
    {
        std::lock_guard<std::mutex> g(lock);
        m = current;
        if (!m || m->st != module::state::paused)
            return false;
    }
    restart_attribute gen;
    gen.oid = oid_gen_miniport_restart_attributes;
    filter_restart_parameters rp;
    rp.header = {0x8F, 1, 0};
    rp.mini_port_media_type = config.medium;
    rp.mini_port_physical_medium_type = config.physical_medium;
    rp.restart_attributes = &gen;
    rp.lower_if_index = config.if_index;
    status st = m->chars().restart ? m->chars().restart(m->context, &rp) : status::success;
    if (!success(st))
        return false;
    std::lock_guard<std::mutex> g(lock);
    m->st = module::state::running;
    update_running();
    return true;
}

bool adapter::pause_filter()
{
    module* m;
    {
        std::unique_lock<std::mutex> g(lock);
        m = current;
        if (!m || m->st != module::state::running)
            return false;
        m->st = module::state::pausing;
        update_running();
        wait_calls_out(g);
    }
    filter_pause_parameters pp;
    pp.header = {0x90, 1, 0};
    if (m->chars().pause)
        m->chars().pause(m->context, &pp);
    std::lock_guard<std::mutex> g(lock);
    m->st = module::state::paused;
    update_running();
    return true;
}

void adapter::detach_filter()
{
    module* m;
    {
        std::unique_lock<std::mutex> g(lock);
        m = current;
        if (!m || detaching_now)
            return;
        detaching_now = true;
        update_running();
        wait_calls_out(g);
    }
    // What the edges still hold goes back through the module before it
    // pauses, as the layers below and above finish their work.
    edges->give_back(*this);
    {
        std::unique_lock<std::mutex> g(lock);
        wait_calls_out(g);
    }
    pause_filter();
    wait_requests();
    {
        // NDIS waits for the module's lists to come back before it
        // detaches; a module that never gives them back would hang the
        // machine, so the wait is bounded and what is missing is counted.
        std::unique_lock<std::mutex> g(lock);
        waiting_for_lists.fetch_add(1);
        if (!changed.wait_for(g, std::chrono::seconds(10),
                              [&] { return outstanding(true) == 0 && outstanding(false) == 0; }))
            ++faults;
        waiting_for_lists.fetch_sub(1);
        // From here no call enters the module (status indications, late
        // completions and returns, PnP events), and the detach handler
        // runs only once the calls already inside have left: the module
        // frees its context there.
        m->st = module::state::detaching;
        update_running();
        wait_calls_out(g);
    }
    if (m->chars().detach)
        m->chars().detach(m->context);
    std::lock_guard<std::mutex> g(lock);
    current = nullptr;
    detaching_now = false;
    update_running();
    // A late NdisF call through the module's handle still finds this
    // adapter: the record is kept until the adapter goes.
    retired.push_back(m);
    changed.notify_all();
}

// --- protocol edge ----------------------------------------------------------

bool adapter::protocol_send(const std::vector<std::vector<frame>>& lists, uint32_t piece, uint32_t nbl_flags,
                                void* const* info)
{
    net_buffer_list* chain = nullptr;
    net_buffer_list** tail = &chain;
    uint32_t n = 0;
    for (const std::vector<frame>& frames : lists) {
        if (frames.empty() || std::any_of(frames.begin(), frames.end(), [](const frame& f) { return f.empty(); }))
            return false;
    }
    for (const std::vector<frame>& frames : lists) {
        net_buffer_list* l = build_list(protocol_pool, frames, piece);
        l->nbl_flags = nbl_flags;
        if (info)
            std::memcpy(l->net_buffer_list_info, info, sizeof l->net_buffer_list_info);
        *tail = l;
        tail = &l->next;
        ++n;
    }
    send_chain(chain, n);
    return true;
}

void adapter::protocol_send_owned(const owned_frame* frames, uint32_t count, buffers_of whose)
{
    net_buffer_list* chain = build_owned(protocol_pool, frames, count, whose);
    if (chain)
        send_chain(chain, count);
}

void adapter::send_chain(net_buffer_list* chain, uint32_t n)
{
    const entry e = lend_and_enter(chain, n, true);
    if (e == entry::entered) {
        module* m = current;
        for (net_buffer_list* l = chain; l; l = l->next)
            l->protocol_reserved[0] = via_module_mark;
        m->send_handler()(m->context, chain, 0, 0);
        leave_module();
        return;
    }
    if (e == entry::refused) {
        // The module is on its way out: NDIS fails the sends itself.
        complete_to_protocol(chain, status_paused);
        return;
    }
    miniport_send(chain, 0, nullptr);
}

net_buffer_list* adapter::protocol_lend(const std::vector<frame>& frames, uint32_t piece)
{
    net_buffer_list* l = build_list(protocol_pool, frames, piece);
    l->protocol_reserved[0] = via_module_mark;
    l->sim_state.store(lent_send_mark, std::memory_order_relaxed);
    lent_sends.fetch_add(1);
    return l;
}

net_buffer_list* adapter::protocol_reusable(const std::vector<frame>& frames)
{
    net_buffer_list* l = build_list(protocol_pool, frames, 0);
    l->protocol_reserved[1] = reusable_mark;
    return l;
}

bool adapter::protocol_send_reusable(net_buffer_list* l)
{
    // Sent twice while out, one list would stand for two sends and come
    // back once.
    uint32_t home = at_home;
    if (!l->sim_state.compare_exchange_strong(home, lent_send_mark, std::memory_order_acquire))
        return false;
    l->next = nullptr;
    if (lend_and_enter(l, 1, true) == entry::entered) {
        module* m = current;
        l->protocol_reserved[0] = via_module_mark;
        m->send_handler()(m->context, l, 0, 0);
        leave_module();
    } else {
        l->protocol_reserved[0] = nullptr;
        miniport_send(l, 0, nullptr);
    }
    return true;
}

void adapter::protocol_release(net_buffer_list* l) { release_list(l); }

net_buffer_list* adapter::wire_lend(const std::vector<frame>& frames, uint32_t piece)
{
    net_buffer_list* l = build_list(miniport_pool, frames, piece);
    l->sim_state.store(lent_receive_mark, std::memory_order_relaxed);
    lent_receives.fetch_add(1);
    return l;
}

void adapter::complete_to_protocol(net_buffer_list* lists, status result)
{
    for (net_buffer_list* l = lists; l; l = l->next)
        l->nbl_status = result;
    protocol_send_complete(lists);
}

void adapter::protocol_send_complete(net_buffer_list* lists)
{
    while (lists) {
        // Not one of the protocol's lists out now: completed a second time
        // (perhaps freed already) or never sent. Only its mark is read, its
        // link not: the walk ends.
        if (!take_back(lists, lent_send_mark))
            return;
        net_buffer_list* next = lists->next;
        lists->next = nullptr;
        // Seen before a waiter on the count can read it.
        edges->send_completed(lists->nbl_status);
        if (lists->protocol_reserved[1] != reusable_mark)
            release_list(lists);
        else
            lists->sim_state.store(at_home, std::memory_order_release);
        count_back(true);
        lists = next;
    }
}

void adapter::protocol_indicate(net_buffer_list* lists, uint32_t count, uint32_t flags)
{
    (void)count;
    show_observers(lists, false);
    const bool resources = flags & receive_flags_resources;
    // With the resources flag the protocol copies: the caller keeps the
    // lists. Otherwise the protocol may keep them and return them later.
    if (!edges->deliver(lists, !resources) || resources)
        return;
    protocol_returned(lists);
}

void adapter::protocol_returned(net_buffer_list* lists)
{
    if (enter_module(false)) {
        module* m = current;
        m->return_handler()(m->context, lists, 0);
        leave_module();
    } else {
        miniport_return(lists);
    }
}

void adapter::protocol_status(status_indication* indication)
{
    edges->status_seen(indication->status_code);
}

// --- miniport edge ----------------------------------------------------------

bool adapter::wire_receive(const std::vector<std::vector<frame>>& lists, uint32_t receive_flags, uint32_t piece)
{
    for (const std::vector<frame>& frames : lists) {
        if (frames.empty() || std::any_of(frames.begin(), frames.end(), [](const frame& f) { return f.empty(); }))
            return false;
    }
    net_buffer_list* chain = nullptr;
    net_buffer_list** tail = &chain;
    uint32_t n = 0;
    for (const std::vector<frame>& frames : lists) {
        net_buffer_list* l = build_list(miniport_pool, frames, piece);
        if (receive_flags & receive_flags_resources)
            l->miniport_reserved[0] = resources_mark;
        *tail = l;
        tail = &l->next;
        ++n;
    }
    receive_chain(chain, n, receive_flags);
    return true;
}

void adapter::wire_receive_owned(const owned_frame* frames, uint32_t count, buffers_of whose)
{
    net_buffer_list* chain = build_owned(miniport_pool, frames, count, whose);
    if (chain)
        receive_chain(chain, count, 0);
}

void adapter::receive_chain(net_buffer_list* chain, uint32_t n, uint32_t receive_flags)
{
    // Lists indicated with the resources flag come back when the call
    // returns, and their links change hands on the way: kept apart.
    std::vector<net_buffer_list*> built;
    if (receive_flags & receive_flags_resources)
        for (net_buffer_list* l = chain; l; l = l->next)
            built.push_back(l);
    const entry e = lend_and_enter(chain, n, false);
    if (e == entry::entered) {
        module* m = current;
        m->receive_handler()(m->context, chain, 0, n, receive_flags);
        leave_module();
    } else if (e == entry::refused) {
        // The module is on its way out: the miniport keeps the frames.
        if (!(receive_flags & receive_flags_resources))
            miniport_return(chain);
    } else {
        protocol_indicate(chain, n, receive_flags);
    }
    if (receive_flags & receive_flags_resources) {
        for (net_buffer_list* l : built) {
            if (!take_back(l, lent_receive_mark))
                continue;
            release_list(l);
            count_back(false);
        }
    }
}

void adapter::miniport_return(net_buffer_list* lists)
{
    while (lists) {
        // A list this edge never lent or one returned twice (perhaps freed
        // already): only its mark is read, its link not.
        if (!take_back(lists, lent_receive_mark))
            return;
        net_buffer_list* next = lists->next;
        lists->next = nullptr;
        if (lists->miniport_reserved[0] == resources_mark) {
            // Lent with the resources flag: the miniport takes it back
            // itself when the indication returns; it stays lent.
            lists->sim_state.store(lent_receive_mark, std::memory_order_release);
            ++faults;
            lists = next;
            continue;
        }
        release_list(lists);
        count_back(false);
        lists = next;
    }
}

bool adapter::fits_the_mtu(const net_buffer_list* l) const
{
    // A large send carries segments the miniport cuts to the MTU itself.
    if (l->net_buffer_list_info[tcp_large_send_info])
        return true;
    // The MTU counts the IP packet; an Ethernet frame adds its header and a
    // VLAN tag four bytes more. Frames of a raw-IP adapter are the packet.
    const bool raw_ip = config.medium == medium_wireless_wan;
    for (const net_buffer* b = l->first_net_buffer; b; b = b->next) {
        uint32_t limit = config.mtu + (raw_ip ? 0 : 14);
        if (!raw_ip && b->data_length > limit) {
            const uint8_t* p = b->current_mdl ? static_cast<const uint8_t*>(mdl_system_address(b->current_mdl))
                                              : nullptr;
            if (p && b->current_mdl->byte_count >= b->current_mdl_offset + 14 &&
                p[b->current_mdl_offset + 12] == 0x81 && p[b->current_mdl_offset + 13] == 0x00)
                limit += 4;
        }
        if (b->data_length > limit)
            return false;
    }
    return true;
}

void adapter::miniport_send(net_buffer_list* lists, uint32_t flags, module* through)
{
    (void)flags;
    // A frame longer than the MTU never reaches the wire: the miniport
    // fails its list, as a real one does.
    net_buffer_list* chain = nullptr;
    net_buffer_list** tail = &chain;
    while (lists) {
        net_buffer_list* next = lists->next;
        lists->next = nullptr;
        if (fits_the_mtu(lists)) {
            lists->miniport_reserved[0] = through;
            *tail = lists;
            tail = &lists->next;
        } else {
            {
                std::lock_guard<std::mutex> g(lock);
                ++oversize;
            }
            complete_from_miniport(lists, through, status_invalid_length);
        }
        lists = next;
    }
    if (!chain)
        return;
    show_observers(chain, true);
    // A wire that keeps the lists completes them later (wire_sent).
    if (edges->transmit(chain))
        wire_sent(chain);
}

void adapter::wire_sent(net_buffer_list* lists)
{
    // Each run of lists that came through one module completes in one call.
    while (lists) {
        module* through = sent_through(lists);
        net_buffer_list* run = lists;
        net_buffer_list* last = lists;
        last->miniport_reserved[0] = nullptr;
        while (last->next && sent_through(last->next) == through) {
            last = last->next;
            last->miniport_reserved[0] = nullptr;
        }
        lists = last->next;
        last->next = nullptr;
        complete_from_miniport(run, through, status::success);
    }
}

// Lists the miniport is done with go back the way they came: to the
// protocol when it sent them past any module, to the module they came
// through while that one is attached. A list of a module that has gone is
// not touched: its memory went with the module.
void adapter::complete_from_miniport(net_buffer_list* lists, module* through, status result)
{
    if (!through) {
        // Sent past any module: the protocol's own lists, handed straight
        // to the miniport.
        for (net_buffer_list* l = lists; l; l = l->next)
            l->nbl_status = result;
        protocol_send_complete(lists);
        return;
    }
    if (enter_module(false, through)) {
        for (net_buffer_list* l = lists; l; l = l->next)
            l->nbl_status = result;
        through->send_complete_handler()(through->context, lists, 0);
        leave_module();
        return;
    }
    // The module they came through has gone: a list of the protocol's goes
    // back to it; any other list went with the module and is not touched.
    while (lists) {
        net_buffer_list* l = lists;
        lists = l->next;
        const bool ours = l->sim_state.load(std::memory_order_acquire) == lent_send_mark;
        if (!ours)
            ++faults;
        if (ours) {
            l->next = nullptr;
            l->nbl_status = result;
            protocol_send_complete(l);
        }
    }
}

void adapter::wire_status(uint32_t code, void* buffer, uint32_t size)
{
    status_indication s;
    s.header = {0x98, 1, 0};
    s.status_code = code;
    s.status_buffer = buffer;
    s.status_buffer_size = size;
    if (enter_module(false)) {
        module* m = current;
        s.source_handle = m;
        if (m->chars().status_indication)
            m->chars().status_indication(m->context, &s);
        else
            protocol_status(&s);
        leave_module();
    } else {
        protocol_status(&s);
    }
}

status adapter::protocol_net_pnp(int32_t event)
{
    net_pnp_event_notification n;
    n.event.net_event = event;
    status st = status::success;
    if (enter_module(false)) {
        module* m = current;
        if (m->chars().net_pnp_event)
            st = m->chars().net_pnp_event(m->context, &n);
        leave_module();
    }
    return st;
}

void adapter::device_pnp(int32_t event)
{
    net_device_pnp_event e;
    e.device_pnp_event = event;
    if (enter_module(false)) {
        module* m = current;
        if (m->chars().device_pnp_event_notify)
            m->chars().device_pnp_event_notify(m->context, &e);
        leave_module();
    } else {
        edges->device_pnp_seen(event);
    }
}

// --- requests ---------------------------------------------------------------

status adapter::protocol_oid(oid_request* request, bool direct)
{
    status st;
    if (enter_module(true)) {
        module* m = current;
        oid_request_handler h = direct ? m->chars().direct_oid_request : m->chars().oid_request;
        st = h ? h(m->context, request) : status::not_supported;
        leave_module();
    } else {
        st = miniport_oid(request, direct);
    }
    if (st != status::pending) {
        std::lock_guard<std::mutex> g(lock);
        ++requests_done;
        last_request_status = st;
        changed.notify_all();
    }
    return st;
}

void adapter::protocol_request_complete(oid_request* request, status result)
{
    (void)request;
    std::lock_guard<std::mutex> g(lock);
    ++requests_done;
    last_request_status = result;
    changed.notify_all();
}

uint32_t adapter::protocol_requests_done() const
{
    std::lock_guard<std::mutex> g(lock);
    return requests_done;
}

status adapter::last_protocol_request_status() const
{
    std::lock_guard<std::mutex> g(lock);
    return last_request_status;
}

void adapter::protocol_cancel_oid(void* request_id)
{
    if (enter_module(false)) {
        module* m = current;
        if (m->chars().cancel_oid_request)
            m->chars().cancel_oid_request(m->context, request_id);
        leave_module();
    }
}

void adapter::wait_requests()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(lock);
        threads.swap(request_threads);
    }
    for (std::thread& t : threads)
        t.join();
}

status adapter::miniport_oid(oid_request* request, bool direct)
{
    if (!edges->answers_later()) {
        answer_request(request, direct);
        return status(int32_t(reinterpret_cast<intptr_t>(request->miniport_reserved[0])));
    }
    std::lock_guard<std::mutex> g(lock);
    request_threads.emplace_back([this, request, direct] {
        answer_request(request, direct);
        status st = status(int32_t(reinterpret_cast<intptr_t>(request->miniport_reserved[0])));
        if (enter_module(false)) {
            module* m = current;
            oid_request_complete_handler h =
                direct ? m->chars().direct_oid_request_complete : m->chars().oid_request_complete;
            if (h)
                h(m->context, request, st);
            leave_module();
        } else {
            protocol_request_complete(request, st);
        }
    });
    return status::pending;
}

// The miniport's answer, kept in the request's miniport slot.
void adapter::answer_request(oid_request* request, bool)
{
    oid_request& r = *request;
    status st = status::not_supported;
    if (!edges->answer_oid(r, st)) {
        bool wan = config.medium == medium_wan;
        std::vector<uint32_t> supported = {0x00010101, 0x00010103, 0x00010111, 0x0001021C, 0x0001010E, 0x00020106};
        if (wan)
            supported.insert(supported.end(), {0x04010105, 0x04010109, 0x0401020C});
        bool query = r.request_type == request_query_information || r.request_type == request_query_statistics;
        uint32_t v = 0;
        switch (r.oid) {
        case 0x00010101:   // supported list
            st = query ? answer_bytes(r, supported.data(), uint32_t(supported.size() * 4)) : status::not_supported;
            break;
        case 0x00010103:   // media supported
            v = config.medium;
            st = query ? answer_bytes(r, &v, 4) : status::not_supported;
            break;
        case 0x00010111:   // maximum total size
            v = config.mtu + 14;
            st = query ? answer_bytes(r, &v, 4) : status::not_supported;
            break;
        case 0x0001021C:   // VLAN id
            v = 0;
            st = query ? answer_bytes(r, &v, 4) : status::not_supported;
            break;
        case 0x0001010E:   // packet filter
            if (query) {
                v = 0xB;
                st = answer_bytes(r, &v, 4);
            } else if (!buffer_takes(r, 4, st)) {
                st = status_invalid_length;
            } else {
                r.bytes_read = 4;
                st = status::success;
            }
            break;
        case 0x04010105:   // WAN medium subtype
            v = config.wan_medium_subtype;
            st = wan && query ? answer_bytes(r, &v, 4) : status::not_supported;
            break;
        case 0x04010109:   // WAN link info: handle, then framing bits and ACCMs
            if (wan && query && buffer_takes(r, 48, st)) {
                // Frame sizes, framing bits and ACCMs, send before receive.
                uint32_t* w = static_cast<uint32_t*>(r.information_buffer);
                w[2] = 1500, w[3] = 1500, w[6] = 0x20, w[7] = 0x30, w[10] = 0xFFFFFFFF, w[11] = 0xA0000;
                r.bytes_written = 48;
                st = status::success;
            } else if (!wan || !query) {
                st = status::not_supported;
            }
            break;
        case 0x0401020C:   // WAN compression info
            if (wan && query && buffer_takes(r, 112, st)) {
                uint8_t* b = static_cast<uint8_t*>(r.information_buffer);
                b[8 + 12] = 1;        // send capabilities' compression type
                b[8 + 52 + 12] = 2;   // receive capabilities' compression type
                r.bytes_written = 112;
                st = status::success;
            } else if (!wan || !query) {
                st = status::not_supported;
            }
            break;
        default:
            break;
        }
    }
    r.miniport_reserved[0] = reinterpret_cast<void*>(intptr_t(value(st)));
}

void adapter::note_device_pnp(int32_t event) { edges->device_pnp_seen(event); }

void adapter::miniport_cancel_oid(void* request_id) { edges->cancel_seen(request_id); }

// --- observations -------------------------------------------------------------

uint32_t adapter::sends_outstanding() const { return outstanding(true); }
uint32_t adapter::receives_outstanding() const { return outstanding(false); }
uint32_t adapter::sends_completed() const { return completed_sends.load(); }
uint32_t adapter::receives_returned() const { return returned_receives.load(); }
uint32_t adapter::edge_faults() const { return faults.load(); }
uint32_t adapter::sends_refused_oversize() const
{
    std::lock_guard<std::mutex> g(lock);
    return oversize;
}

// --- the NdisF calls of a module --------------------------------------------

status f_set_attributes(handle filter_handle, handle filter_module_context, const filter_attributes& attributes)
{
    module* m = module_of(filter_handle);
    if (!m || !header_is(attributes.header, object_type_filter_attributes, filter_attributes_revision_1,
                         attributes.header.size) ||
        !filter_module_context)
        return status::invalid_parameter;
    if (sim_faults* f = current_sim_faults(); f && f->fail_set_attributes())
        return status::resources;
    m->context = filter_module_context;
    m->context_set = true;
    return status::success;
}

status set_optional_handlers(handle filter_handle, const filter_partial_characteristics& handlers)
{
    module* m = module_of(filter_handle);
    if (!m || handlers.header.type != object_type_filter_partial_characteristics)
        return status::invalid_parameter;
    m->optional = handlers;
    m->has_optional = true;
    return status::success;
}

void initialize_event(event* e) { nt::initialize_event(&e->e, nt::event_type::notification, false); }
void set_event(event* e) { nt::set_event(&e->e); }
void wait_event(event* e) { nt::wait_for_single_object(&e->e, nullptr); }

status allocate_clone_oid_request(handle, const oid_request* request, uint32_t, oid_request** clone)
{
    if (sim_faults* f = current_sim_faults(); f && f->fail_oid_clone())
        return status::resources;
    oid_request* c = new (std::nothrow) oid_request(*request);
    if (!c)
        return status::resources;
    c->source_reserved[0] = c->source_reserved[1] = nullptr;
    std::fill(std::begin(c->miniport_reserved), std::end(c->miniport_reserved), nullptr);
    *clone = c;
    return status::success;
}

void free_clone_oid_request(handle, oid_request* clone) { delete clone; }

status f_oid_request(handle filter_handle, oid_request* request)
{
    return module_of(filter_handle)->owner->miniport_oid(request, false);
}
status f_direct_oid_request(handle filter_handle, oid_request* request)
{
    return module_of(filter_handle)->owner->miniport_oid(request, true);
}
void f_cancel_oid_request(handle filter_handle, void* request_id)
{
    module_of(filter_handle)->owner->miniport_cancel_oid(request_id);
}
void f_cancel_direct_oid_request(handle filter_handle, void* request_id)
{
    module_of(filter_handle)->owner->miniport_cancel_oid(request_id);
}
void f_oid_request_complete(handle filter_handle, oid_request* request, status result)
{
    module_of(filter_handle)->owner->protocol_request_complete(request, result);
}
void f_direct_oid_request_complete(handle filter_handle, oid_request* request, status result)
{
    module_of(filter_handle)->owner->protocol_request_complete(request, result);
}
void f_indicate_status(handle filter_handle, status_indication* indication)
{
    module_of(filter_handle)->owner->protocol_status(indication);
}
status f_net_pnp_event(handle, net_pnp_event_notification*) { return status::success; }
void f_device_pnp_event_notify(handle filter_handle, net_device_pnp_event* event)
{
    adapter* a = module_of(filter_handle)->owner;
    a->note_device_pnp(event->device_pnp_event);
}
void f_send_net_buffer_lists(handle filter_handle, net_buffer_list* lists, port_number, uint32_t send_flags)
{
    module* m = module_of(filter_handle);
    m->owner->miniport_send(lists, send_flags, m);
}
void f_send_net_buffer_lists_complete(handle filter_handle, net_buffer_list* lists, uint32_t)
{
    module_of(filter_handle)->owner->protocol_send_complete(lists);
}
void f_indicate_receive_net_buffer_lists(handle filter_handle, net_buffer_list* lists, port_number, uint32_t count,
                                         uint32_t receive_flags)
{
    for (net_buffer_list* l = lists; l; l = l->next)
        l->miniport_reserved[1] = via_module_mark;
    module_of(filter_handle)->owner->protocol_indicate(lists, count, receive_flags);
}
void f_return_net_buffer_lists(handle filter_handle, net_buffer_list* lists, uint32_t)
{
    module_of(filter_handle)->owner->miniport_return(lists);
}
void f_cancel_send_net_buffer_lists(handle, void*) {}

status enumerate_filter_modules(handle filter_handle, void* buffer, uint32_t size, uint32_t* needed,
                                uint32_t* written)
{
    module* m = module_of(filter_handle);
    struct entry {
        std::u16string filter_class, instance;
        uint32_t flags, type, run_type;
    };
    std::vector<entry> entries;
    entries.push_back({u"scheduler", m->guid_name, 0x2, 2, 2});
    for (const adapter_description::other_filter& f : m->owner->description().other_filters)
        entries.push_back({f.filter_class, f.instance_name, f.flags, f.filter_type, f.run_type});
    uint32_t text_bytes = 0;
    for (const entry& e : entries)
        text_bytes += uint32_t((e.filter_class.size() + e.instance.size()) * 2);
    uint32_t head = uint32_t(offsetof(enum_filters, filter));
    uint32_t total = head + uint32_t(entries.size() * sizeof(filter_interface)) + text_bytes;
    *needed = total;
    *written = 0;
    if (!buffer || size < total)
        return status_buffer_too_short;
    uint8_t* base = static_cast<uint8_t*>(buffer);
    std::memset(base, 0, total);
    enum_filters* list = reinterpret_cast<enum_filters*>(base);
    list->number_of_filters = uint32_t(entries.size());
    list->offset_first_filter = head;
    char16_t* text = reinterpret_cast<char16_t*>(base + head + entries.size() * sizeof(filter_interface));
    for (size_t i = 0; i < entries.size(); ++i) {
        filter_interface* fi = reinterpret_cast<filter_interface*>(base + head + i * sizeof(filter_interface));
        fi->flags = entries[i].flags;
        fi->filter_type = entries[i].type;
        fi->filter_run_type = entries[i].run_type;
        auto put = [&](nt::unicode_string& u, const std::u16string& s) {
            std::memcpy(text, s.data(), s.size() * 2);
            u.buffer = text;
            u.length = uint16_t(s.size() * 2);
            u.maximum_length = u.length;
            text += s.size();
        };
        put(fi->filter_class, entries[i].filter_class);
        put(fi->filter_instance_name, entries[i].instance);
    }
    *written = total;
    return status::success;
}

}  // namespace ndis
