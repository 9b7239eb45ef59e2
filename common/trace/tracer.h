// tracer.h: trace sinks' common interface and the tracer lists that fan a
// text out to them; the three global lists (0 errors, 1 trace, 2 file only),
// their writers, and the fallback output used while a list is disabled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cl {

// A trace sink. may_flush is true for ordinary writes; it is false for text
// from the allocation-free formatter and for final flushes at destruction,
// which must not allocate, open files or arm timers.
class trace_base {
public:
    virtual ~trace_base() = default;
    // Converts the text to UTF-8 and hands it to write.
    virtual void write_w(std::u16string_view text, bool may_flush);
    virtual void write(std::string_view text, bool may_flush) = 0;
    virtual void flush(bool may_flush) = 0;
    virtual bool is_active() { return true; }
};

// The sinks of one list, which it does not own. Writers on any thread (in
// the driver at up to DISPATCH_LEVEL) walk an array that never changes while
// they walk it; a change builds a new array, publishes it, and before it
// frees the old one and returns waits for every writer that may still walk
// that one. So once a sink is removed, no writer of the list is inside it
// any more and its owner may free it. Writers never wait; changes are
// serialised among themselves. A change must not be made from inside a write
// to the same list: it would wait for that write.
class sink_list {
public:
    constexpr sink_list() = default;
    ~sink_list();
    sink_list(const sink_list&) = delete;
    sink_list& operator=(const sink_list&) = delete;

    // One writer's walk: the array it sees, and every sink on it, stay as
    // they are until the walk ends.
    class walk {
    public:
        explicit walk(const sink_list& list) noexcept;
        ~walk();
        walk(const walk&) = delete;
        walk& operator=(const walk&) = delete;
        trace_base* const* begin() const noexcept;
        trace_base* const* end() const noexcept;
        size_t size() const noexcept;

    private:
        const sink_list& list;
        const std::vector<trace_base*>* array;
        uint32_t side;
        uint32_t slot;
    };

    // Appends a sink; false (and nothing changes) when it is there already.
    bool add(trace_base* sink);
    // Takes out the first occurrence; false when the sink is not there.
    bool remove(trace_base* sink);
    void clear() noexcept;
    bool contains(const trace_base* sink) const;
    size_t size() const;
    std::vector<trace_base*> snapshot() const;

private:
    using array = std::vector<trace_base*>;
    // With the change flag held: publishes fresh (null for none), waits for
    // the walks of the old array and frees it.
    void publish(const array* fresh) noexcept;
    void lock_changes() noexcept;
    void unlock_changes() noexcept;

    // Counts of the walks that joined and that left each side. A new walk
    // joins the side that phase names; a change waits until as many walks
    // have left the side it has just closed as joined it. The counts only
    // grow and are spread over slots by processor, each slot on a cache line
    // of its own, so that writers on several processors do not share one.
    struct alignas(64) walk_counts {
        std::atomic<uint64_t> joined[2]{};
        std::atomic<uint64_t> left[2]{};
    };
    static constexpr uint32_t count_slots = 8;
    bool side_in_use(uint32_t side) const noexcept;

    std::atomic<const array*> current{nullptr};
    std::atomic<uint32_t> phase{0};
    std::atomic<bool> changing{false};
    mutable walk_counts counts[count_slots]{};
};

// A list of sinks that it does not own, and whether it is enabled.
class tracer {
public:
    constexpr tracer() = default;
    // Destroying a list disables it: later writes go to the fallback output.
    ~tracer();
    tracer(const tracer&) = delete;
    tracer& operator=(const tracer&) = delete;

    std::atomic<bool> enabled{true};
    sink_list sinks;
};

// The three global lists.
extern tracer error_tracer;      // list 0: errors
extern tracer msg_tracer;        // list 1: trace
extern tracer file_only_tracer;  // list 2: file only
// List 0, 1 or 2 by number; null for any other number.
tracer* tracer_list(int n) noexcept;

// Membership. A null or disabled list answers true to add and remove and
// false to contains.
bool tracer_add(tracer* list, trace_base* sink);
bool tracer_remove(tracer* list, trace_base* sink);
bool tracer_contains(const tracer* list, const trace_base* sink);
void tracer_add_all(tracer* destination, const tracer* source);
// Disables a list and drops its sinks, as its destruction at exit does.
void tracer_disable(tracer* list) noexcept;

// Writers: every sink of the list in order, may_flush set; a disabled list
// sends the text to the fallback output, a null list drops it.
void trace_write(tracer* list, std::string_view text);
void trace_write_w(tracer* list, std::u16string_view text);
// As trace_write with may_flush clear (the allocation-free formatter's path).
void trace_write_noflush(tracer* list, std::string_view text);
void tracer_flush(tracer* list);
inline void tracer_write(tracer* list, std::string_view text) { trace_write(list, text); }
inline void tracer_write_w(tracer* list, std::u16string_view text) { trace_write_w(list, text); }

void trace_error(const std::string& text);
void trace_error_w(const std::u16string& text);
void trace_error_sz(const char* text);
void trace_msg(const std::string& text);
void trace_msg_w(const std::u16string& text);
void trace_msg_sz(const char* text);
void trace_error_flush();

// Fallback output: the debugger output and a buffer of 255 UTF-16 units that
// keeps what was written while the lists were not available. A narrow byte of
// 0x80 or more is kept as '?'. Both return the new fill.
uint32_t trace_early_a(std::string_view text);
uint32_t trace_early_w(std::u16string_view text);
// The fallback buffer's text, and emptying it (start-up replays it).
std::u16string trace_early_text();
void trace_early_clear();

// Debug print of the driver (component 80) or the debugger output of the
// programs, at a level (0 error .. 3 information).
void dbg_print(std::string_view text, uint32_t level);
void dbg_print_w(std::u16string_view text, uint32_t level);

}  // namespace cl
