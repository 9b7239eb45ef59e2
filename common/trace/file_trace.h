// file_trace.h: the trace sink that keeps text in a ring buffer, stamps every
// line with the time of day, and writes the ring to a file from a flush job
// on a passive timer, rolling the file over to its old name at a size limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sync/mutex_auto.h"
#include "common/timer/base_timer.h"
#include "common/trace/tracer.h"

namespace cl {

class file_hnd;
class passive_timer;

// The milliseconds part of the line prefix that new sinks take: ".%03?" in
// the driver, "~%03?" in the programs. A program may replace it (with a text
// that lives as long as the program) before it builds its sinks.
extern const char* file_trace_ms_format;

class file_trace : public trace_base {
public:
    static constexpr uint32_t mode_flush_each = 0x10000;   // write-through open mode bit

    // Nothing is allocated yet; the flush job runs on timer (may be null:
    // then no job is ever armed).
    explicit file_trace(passive_timer* timer);
    // Writes what is pending (no roll-over, no timer), cancels the flush job
    // and frees the ring.
    ~file_trace() override;
    file_trace(const file_trace&) = delete;
    file_trace& operator=(const file_trace&) = delete;

    // Appends the text to the ring, each line behind the time prefix.
    void write(std::string_view text, bool may_flush) override;
    // Writes the pending text to the file; full allows roll-over, growth and
    // the flush job, and first waits for a write-out of another thread.
    void flush(bool full) override;
    // Not stopped and the timer accepts jobs.
    bool is_active() override;

    // Configuration (not locked: set while nobody writes).
    void set_file_name(std::u16string path);
    void set_old_file(std::u16string path, uint64_t limit);
    void set_roll_limit(uint64_t limit) { mutex_auto guard(&lock); roll_limit = limit; }
    void clear_old_name();
    void set_time_stamp(bool time, bool milliseconds);
    void set_flush_each(bool on);
    void set_crlf(bool on) { crlf = on; }
    // The four flags that only an owner sets.
    void set_remove_files(bool on) { remove_files = on; }
    void set_suppressed(bool on) { suppressed = on; }
    void set_no_inline_flush(bool on) { no_inline_flush = on; }
    // The flush job flushes once more at once, then destroys the sink with
    // delete (only for a sink made with new).
    void close_after_flush(bool on);

    // Ring sizes in bytes; with resize a smaller ring grows to the start size
    // now and a ring above the maximum, empty and idle, is replaced by one of
    // the start size.
    void set_buffer(int32_t start, int32_t maximum, int32_t threshold, bool resize);
    // An empty, idle ring above the start size is replaced by one of the
    // start size.
    void shrink_buffer();
    // Frees the ring when nothing is pending, or when forced (never while a
    // write-out reads from it).
    void discard_buffer(bool force);
    // Moves the pending text out (oldest first) and counts it written; empty
    // while a write-out runs.
    std::string take_buffer();
    int32_t max_buffer_size() const { return max_size; }

    // Rolls an existing file over when its size is at least the limit.
    void check_size(uint64_t limit);
    // Final: writes the pending text once (no roll-over) and accepts nothing
    // more.
    void stop();
    void cancel_flush_timer();
    // The flush job.
    void on_flush_timer();

    // Hands the ring and the two file names to add (start, bytes), so that
    // a crash dump can keep the lines not yet written.
    void mark_for_dump(void (*add)(const void* start, int32_t size));

    // What the ring holds now (for listings and tests).
    int32_t buffer_size();
    int32_t pending_bytes();
    uint64_t last_file_size();

protected:
    // Moves the freshly opened file to its end.
    virtual void seek_end(file_hnd& file);
    // Called after the ring was written and before the file size is read.
    virtual void after_write() {}

private:
    void flush_locked(mutex_auto& guard, bool full, bool passive);
    void grow_locked(mutex_auto& guard);
    void put_ring(const char* text, int64_t length);
    void put_lines(std::string_view text);
    void drop_oldest();
    void line_prefix();
    // What a write-out or size check works with, copied under the lock.
    struct file_names {
        std::u16string file, old;
        uint64_t limit = 0;
    };
    static int32_t piece_within_limit(const char* p, int32_t n, uint64_t in_file, uint64_t limit);
    void roll_over(file_hnd& out, const file_names& names);
    void arm_flush_job(uint32_t delay_ms);
    bool timer_open();
    void pending_piece(const char*& p, int32_t& n) const;

    char* buffer = nullptr;
    char prefix[32] = {};
    uint64_t prefix_key = 0;     // the time that prefix was made for
    bool prefix_valid = false;
    int32_t size = 0;
    int32_t flush_threshold = 1024;
    int32_t start_size = 4096;
    int32_t max_size = 0x8000;
    int32_t pending = 0;
    int32_t head = 0;   // write position
    int32_t tail = 0;   // read position: the oldest pending byte
    lock_type lock{};
    std::u16string file_name;
    std::u16string old_name;
    uint64_t file_size = 0;
    uint64_t roll_limit = 0;
    uint32_t open_mode = 0x8101;   // write access, open or create
    const char* time_format = "%02?%02?%02?";
    const char* ms_format;
    const char* separator = " ";
    const char* fixed_text = "";
    passive_timer* timer;
    timer_handle flush_slot{nullptr};
    bool busy = false;   // a write-out or size check works on the file, lock released
    bool at_line_start = true;
    bool show_ms = true;
    bool show_time = true;
    bool stopped = false;
    bool delete_after_flush = false;
    bool remove_files = false;
    bool suppressed = false;
    bool overflow = false;
    bool no_inline_flush = false;
    bool crlf = true;
};

}  // namespace cl
