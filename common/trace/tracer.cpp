// tracer.cpp: tracer lists, their writers and the fallback output.
#include "common/trace/tracer.h"

#include <immintrin.h>

#include <algorithm>
#include <thread>

#include "common/text/convert.h"
#include "platform/nt/irql.h"
#if KORVALUNE_KERNEL
#include "platform/nt/debug.h"
#else
#include "platform/win32/debug/debug_output.h"
#endif

namespace cl {

constinit tracer error_tracer;
constinit tracer msg_tracer;
constinit tracer file_only_tracer;

namespace {
#if KORVALUNE_KERNEL
// The debug print component of the driver's output.
constexpr uint32_t debug_component = 80;
#endif

// Not locked: it serves only while the lists are disabled. Writers that meet
// there at once may lose text, but each fills from its own copy of the fill,
// so none writes past the buffer.
constexpr uint32_t early_capacity = 255;
char16_t early_buffer[early_capacity + 1];
std::atomic<uint32_t> early_fill{0};

// A short spin, then the processor goes to other threads: the wait of a
// change may last as long as a sink's write.
void pause_or_yield(uint32_t& spins) noexcept
{
    if (++spins < 64)
        _mm_pause();
    else
        std::this_thread::yield();
}

// Every sink of the array the walk sees; sinks added or removed meanwhile
// take part from the next write on.
void write_narrow(tracer* list, std::string_view text, bool may_flush)
{
    if (!list)
        return;
    if (!list->enabled.load()) {
        trace_early_a(text);
        return;
    }
    sink_list::walk walk(list->sinks);
    for (trace_base* sink : walk)
        sink->write(text, may_flush);
}
}  // namespace

// Sink list ---------------------------------------------------------------------

// A walk joins the side that phase names and stays there only when phase
// still names it afterwards. A change publishes its array before it turns
// phase over, so a walk that joined the new side sees the new array; a walk
// that joined the old side was counted before the turn, and the change waits
// for it.
sink_list::walk::walk(const sink_list& list) noexcept
    : list(list), slot(nt::current_processor_number() % count_slots)
{
    walk_counts& counts = list.counts[slot];
    for (;;) {
        side = list.phase.load();
        counts.joined[side].fetch_add(1);
        if (list.phase.load() == side)
            break;
        counts.left[side].fetch_add(1);
    }
    array = list.current.load();
}

// The leave counts in the slot of the join, even when the thread has moved
// to another processor meanwhile: a change sums every slot.
sink_list::walk::~walk() { list.counts[slot].left[side].fetch_add(1); }

trace_base* const* sink_list::walk::begin() const noexcept { return array ? array->data() : nullptr; }
trace_base* const* sink_list::walk::end() const noexcept { return array ? array->data() + array->size() : nullptr; }
size_t sink_list::walk::size() const noexcept { return array ? array->size() : 0; }

sink_list::~sink_list() { delete current.load(); }

void sink_list::lock_changes() noexcept
{
    uint32_t spins = 0;
    while (changing.exchange(true))
        pause_or_yield(spins);
}

void sink_list::unlock_changes() noexcept { changing.store(false); }

// The leaves are summed before the joins: a walk's leave follows its join,
// so every leave counted has its join counted too, and equal sums mean that
// no counted walk is still under way.
bool sink_list::side_in_use(uint32_t side) const noexcept
{
    uint64_t left = 0, joined = 0;
    for (const walk_counts& c : counts)
        left += c.left[side].load();
    for (const walk_counts& c : counts)
        joined += c.joined[side].load();
    return joined != left;
}

void sink_list::publish(const array* fresh) noexcept
{
    const array* old = current.exchange(fresh);
    uint32_t closed = phase.load();
    phase.store(closed ^ 1);
    uint32_t spins = 0;
    while (side_in_use(closed))
        pause_or_yield(spins);
    delete old;
}

bool sink_list::add(trace_base* sink)
{
    lock_changes();
    const array* now = current.load();
    if (now && std::find(now->begin(), now->end(), sink) != now->end()) {
        unlock_changes();
        return false;
    }
    array* fresh;
    try {
        fresh = now ? new array(*now) : new array;
        fresh->push_back(sink);
    } catch (...) {
        unlock_changes();
        throw;
    }
    publish(fresh);
    unlock_changes();
    return true;
}

bool sink_list::remove(trace_base* sink)
{
    lock_changes();
    const array* now = current.load();
    auto it = now ? std::find(now->begin(), now->end(), sink) : array::const_iterator();
    if (!now || it == now->end()) {
        unlock_changes();
        return false;
    }
    array* fresh = nullptr;
    if (now->size() > 1) {
        try {
            fresh = new array;
            fresh->reserve(now->size() - 1);
            fresh->insert(fresh->end(), now->begin(), it);
            fresh->insert(fresh->end(), it + 1, now->end());
        } catch (...) {
            delete fresh;
            unlock_changes();
            throw;
        }
    }
    publish(fresh);
    unlock_changes();
    return true;
}

void sink_list::clear() noexcept
{
    lock_changes();
    if (current.load())
        publish(nullptr);
    unlock_changes();
}

bool sink_list::contains(const trace_base* sink) const
{
    walk w(*this);
    return std::find(w.begin(), w.end(), sink) != w.end();
}

size_t sink_list::size() const
{
    walk w(*this);
    return w.size();
}

std::vector<trace_base*> sink_list::snapshot() const
{
    walk w(*this);
    return std::vector<trace_base*>(w.begin(), w.end());
}

// Lists ----------------------------------------------------------------------------

void trace_base::write_w(std::u16string_view text, bool may_flush)
{
    write(to_utf8(text), may_flush);
}

tracer::~tracer() { tracer_disable(this); }

tracer* tracer_list(int n) noexcept
{
    switch (n) {
    case 0: return &error_tracer;
    case 1: return &msg_tracer;
    case 2: return &file_only_tracer;
    default: return nullptr;
    }
}

bool tracer_add(tracer* list, trace_base* sink)
{
    if (!list || !list->enabled.load())
        return true;
    return list->sinks.add(sink);
}

bool tracer_remove(tracer* list, trace_base* sink)
{
    if (!list || !list->enabled.load())
        return true;
    return list->sinks.remove(sink);
}

bool tracer_contains(const tracer* list, const trace_base* sink)
{
    if (!list || !list->enabled.load())
        return false;
    return list->sinks.contains(sink);
}

void tracer_add_all(tracer* destination, const tracer* source)
{
    if (!destination || !destination->enabled.load() || !source)
        return;
    // A copy first: the source may be the destination, whose changes wait
    // for its walks.
    for (trace_base* sink : source->sinks.snapshot())
        tracer_add(destination, sink);
}

void tracer_disable(tracer* list) noexcept
{
    list->enabled.store(false);
    list->sinks.clear();
}

void trace_write(tracer* list, std::string_view text) { write_narrow(list, text, true); }

void trace_write_w(tracer* list, std::u16string_view text)
{
    if (!list)
        return;
    if (!list->enabled.load()) {
        trace_early_w(text);
        return;
    }
    sink_list::walk walk(list->sinks);
    for (trace_base* sink : walk)
        sink->write_w(text, true);
}

void trace_write_noflush(tracer* list, std::string_view text) { write_narrow(list, text, false); }

void tracer_flush(tracer* list)
{
    if (!list || !list->enabled.load())
        return;
    sink_list::walk walk(list->sinks);
    for (trace_base* sink : walk)
        sink->flush(true);
}

void trace_error(const std::string& text) { trace_write(&error_tracer, text); }
void trace_error_w(const std::u16string& text) { trace_write_w(&error_tracer, text); }
void trace_error_sz(const char* text) { trace_write(&error_tracer, text ? text : ""); }
void trace_msg(const std::string& text) { trace_write(&msg_tracer, text); }
void trace_msg_w(const std::u16string& text) { trace_write_w(&msg_tracer, text); }
void trace_msg_sz(const char* text) { trace_write(&msg_tracer, text ? text : ""); }
void trace_error_flush() { tracer_flush(&error_tracer); }

uint32_t trace_early_a(std::string_view text)
{
    dbg_print(text, 3);
    uint32_t fill = std::min(early_fill.load(std::memory_order_relaxed), early_capacity);
    for (char c : text) {
        if (fill >= early_capacity)
            break;
        early_buffer[fill++] = uint8_t(c) >= 0x80 ? u'?' : char16_t(uint8_t(c));
    }
    early_buffer[fill] = 0;
    early_fill.store(fill, std::memory_order_relaxed);
    return fill;
}

uint32_t trace_early_w(std::u16string_view text)
{
    dbg_print_w(text, 3);
    uint32_t fill = std::min(early_fill.load(std::memory_order_relaxed), early_capacity);
    for (char16_t c : text) {
        if (fill >= early_capacity)
            break;
        early_buffer[fill++] = c;
    }
    early_buffer[fill] = 0;
    early_fill.store(fill, std::memory_order_relaxed);
    return fill;
}

std::u16string trace_early_text()
{
    return std::u16string(early_buffer, std::min(early_fill.load(std::memory_order_relaxed), early_capacity));
}

void trace_early_clear()
{
    early_fill.store(0, std::memory_order_relaxed);
    early_buffer[0] = 0;
}

// The driver prints to the kernel debugger; a program's debugger output is
// seen only while a debugger listens.
void dbg_print(std::string_view text, uint32_t level)
{
#if KORVALUNE_KERNEL
    nt::dbg_print(debug_component, level, text);
#else
    win::output_debug_string_a(text);
#endif
}

void dbg_print_w(std::u16string_view text, uint32_t level) { dbg_print(to_multibyte_sv(cp_acp, text), level); }

}  // namespace cl
