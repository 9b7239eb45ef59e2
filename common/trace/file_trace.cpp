// file_trace.cpp: ring buffer, line prefix, growth and overflow of the file
// trace, its write-out with roll-over and the flush job.
#include "common/trace/file_trace.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "common/file/file_hnd.h"
#include "common/format/format.h"
#include "common/time/packed_time.h"
#include "common/timer/passive_timer.h"
#include "platform/nt/irql.h"

#if KORVALUNE_KERNEL
#include "common/file/nt_file.h"
#else
#include "platform/win32/file/file.h"
#endif

namespace cl {

const char* file_trace_ms_format = kernel_build ? ".%03?" : "~%03?";

namespace {
// The flush job runs about a second after the first unflushed text.
constexpr uint32_t flush_delay_ms = 1001;
// After a failed open the job tries again a second later; after a write-out
// that left text behind, at once.
constexpr uint32_t retry_open_ms = 1000;
constexpr uint32_t retry_write_ms = 1;

constexpr std::string_view overflow_crlf = "\r\nbuffer overflow\r\n";
constexpr std::string_view overflow_lf = "\nbuffer overflow\n";

// File work is done only by a caller that was at PASSIVE_LEVEL before it took
// the sink's lock; in the driver text written above it waits for the flush
// job. The programs are always at PASSIVE_LEVEL.
bool caller_at_passive()
{
    if constexpr (kernel_build)
        return nt::current_irql() == nt::passive_level;
    return true;
}

// Moves a file to a new name that must not exist yet.
bool rename_no_replace(const std::u16string& from, const std::u16string& to)
{
#if KORVALUNE_KERNEL
    return urename(from, to) == 0;
#else
    return win::move_file_w(from.c_str(), to.c_str());
#endif
}
}  // namespace

file_trace::file_trace(passive_timer* timer) : ms_format(file_trace_ms_format), timer(timer) {}

file_trace::~file_trace()
{
    bool passive = caller_at_passive();
    {
        mutex_auto guard(&lock);
        if (!stopped) {
            stopped = true;
            if (!file_name.empty() && !suppressed && pending > 0)
                flush_locked(guard, false, passive);
        }
    }
    if (timer_open())
        cancel_timer(&flush_slot, true, false);
    if (remove_files) {
        if (!file_name.empty())
            remove_file(file_name);
        if (!old_name.empty())
            remove_file(old_name);
    }
    delete[] buffer;
    buffer = nullptr;
    if (flush_slot.load())
        cancel_timer(&flush_slot, true, true);
}

bool file_trace::timer_open() { return timer && timer->is_open(); }

bool file_trace::is_active()
{
    {
        mutex_auto guard(&lock);
        if (stopped)
            return false;
    }
    return timer_open();
}

// The names are changed under the lock: the settings may change them while
// other threads trace; file work uses copies taken under the lock.
void file_trace::set_file_name(std::u16string path)
{
    mutex_auto guard(&lock);
    file_name.swap(path);
    guard.unlock();   // the old name is freed without the lock
}

void file_trace::set_old_file(std::u16string path, uint64_t limit)
{
    mutex_auto guard(&lock);
    old_name.swap(path);
    roll_limit = limit;
    guard.unlock();
}

void file_trace::clear_old_name() { set_old_file(std::u16string(), 0); }

void file_trace::set_time_stamp(bool time, bool milliseconds)
{
    mutex_auto guard(&lock);
    show_time = time;
    show_ms = milliseconds;
    prefix_valid = false;
}

void file_trace::set_flush_each(bool on)
{
    mutex_auto guard(&lock);
    if (on)
        open_mode |= mode_flush_each;
    else
        open_mode &= ~mode_flush_each;
}

void file_trace::arm_flush_job(uint32_t delay_ms)
{
    // A job that is already waiting keeps its time.
    add_timer(timer, &flush_slot, [this] { on_flush_timer(); }, delay_ms, timer_one_shot, false);
}

void file_trace::close_after_flush(bool on)
{
    delete_after_flush = on;
    if (on)
        add_timer(timer, &flush_slot, [this] { on_flush_timer(); }, 0, timer_one_shot, true);
}

void file_trace::cancel_flush_timer() { cancel_timer(&flush_slot, true, false); }

void file_trace::on_flush_timer()
{
    bool running;
    {
        mutex_auto guard(&lock);
        running = !stopped;
    }
    if (running)
        flush(true);
    if (delete_after_flush) {
        delete_after_flush = false;
        cancel_timer(&flush_slot, true, true);
        delete this;
    }
}

// Ring ---------------------------------------------------------------------

void file_trace::put_ring(const char* text, int64_t length)
{
    while (length > 0 && size > 0) {
        if (head >= size)
            head = 0;
        int64_t n = std::min<int64_t>({length, size - head, size - pending});
        if (n <= 0)
            return;   // full: the rest is lost
        std::memcpy(buffer + head, text, size_t(n));
        head += int32_t(n);
        pending += int32_t(n);
        text += n;
        length -= n;
    }
}

// The oldest pending bytes in one piece: from the read position up to the
// ring's end or the end of the pending text.
void file_trace::pending_piece(const char*& p, int32_t& n) const
{
    p = buffer + tail;
    n = std::min(pending, size - tail);
}

void file_trace::drop_oldest()
{
    if (size <= 0)
        return;
    int32_t d = size >= 8192 ? size / 8 : 1024;
    d = std::min(d, pending / 2);
    tail = (tail + d) % size;
    pending -= d;
}

void file_trace::line_prefix()
{
    // Lines of the same millisecond share one prefix: it is formatted again
    // only when the time (or the time-stamp setting) has changed.
    packed_time now;
    uint64_t key = 0;   // no time in the prefix
    if (show_time) {
        system_time_packed(now, false);
        key = (now.value() | 0xFFFF) - (show_ms ? 0 : 1);
    }
    if (prefix_valid && key == prefix_key)
        return;
    prefix_key = key;
    prefix_valid = true;

    char* p = prefix;
    size_t room = sizeof prefix;
    auto add = [&](const char* format, auto... values) {
        size_t n = format_buf(p, room, format, values...);
        p += n;
        room -= n;
    };
    if (show_time) {
        add(time_format, now.hour(), now.minute(), now.second());
        if (show_ms)
            add(ms_format, now.millisecond());
        add(separator);
    }
    add(fixed_text);
}

void file_trace::put_lines(std::string_view text)
{
    bool prefix_built = false;
    auto put_prefix = [&] {
        if (!at_line_start)
            return;
        at_line_start = false;
        if (!prefix_built) {
            line_prefix();
            prefix_built = true;
        }
        put_ring(prefix, int64_t(std::strlen(prefix)));
    };
    size_t from = 0;
    for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', from)) {
        put_prefix();
        if (crlf) {
            put_ring(text.data() + from, int64_t(lf - from));
            if (lf > from && text[lf - 1] == '\r')
                put_ring("\n", 1);
            else
                put_ring("\r\n", 2);
        } else {
            put_ring(text.data() + from, int64_t(lf + 1 - from));
        }
        at_line_start = true;
        from = lf + 1;
    }
    if (from < text.size()) {
        put_prefix();
        put_ring(text.data() + from, int64_t(text.size() - from));
    }
}

void file_trace::grow_locked(mutex_auto& guard)
{
    if (size >= max_size || busy)
        return;
    int64_t grown = ((int64_t(size) / 2) * 3 + 15) & ~int64_t(15);
    int32_t new_size = int32_t(std::min<int64_t>(std::max<int64_t>(start_size, grown), max_size));
    if (new_size <= size)
        return;
    guard.unlock();
    char* fresh = new (std::nothrow) char[size_t(new_size)];
    guard.lock();
    if (!fresh)
        return;
    // Another writer may have grown the ring, or a write-out begun, while the
    // lock was released: the new block must still be larger than the ring.
    if (busy || new_size <= size) {
        guard.unlock();
        delete[] fresh;
        guard.lock();
        return;
    }
    int32_t copied = 0;
    while (copied < pending) {
        int32_t from = (tail + copied) % size;
        int32_t n = std::min(pending - copied, size - from);
        std::memcpy(fresh + copied, buffer + from, size_t(n));
        copied += n;
    }
    char* old = buffer;
    buffer = fresh;
    size = new_size;
    tail = 0;
    head = pending;
    guard.unlock();
    delete[] old;
    guard.lock();
}

void file_trace::write(std::string_view text, bool may_flush)
{
    bool passive = caller_at_passive();
    mutex_auto guard(&lock);
    if (max_size == 0 || stopped)
        return;
    int64_t n = int64_t(text.size());

    if (!no_inline_flush && (pending + n >= size || pending >= flush_threshold))
        flush_locked(guard, may_flush, passive);
    if (may_flush && (pending + n >= int64_t(size) * 7 / 8 || size < start_size))
        grow_locked(guard);
    if (pending + n >= size) {
        overflow = true;
        if (busy)
            return;   // the bytes being written must not move
        drop_oldest();
    }
    if (overflow) {
        overflow = false;
        std::string_view marker = crlf ? overflow_crlf : overflow_lf;
        put_ring(marker.data(), int64_t(marker.size()));
    }
    if (!show_time && !crlf)
        put_ring(text.data(), n);
    else
        put_lines(text);

    if (!file_name.empty() && !busy && !suppressed && may_flush) {
        if (!no_inline_flush && (pending >= flush_threshold || (open_mode & mode_flush_each) || stopped ||
                                 !timer_open()))
            flush_locked(guard, true, passive);
        if (pending > 0 && !stopped && timer_open())
            arm_flush_job(flush_delay_ms);
    }
}

// Write-out ----------------------------------------------------------------

void file_trace::flush(bool full)
{
    bool passive = caller_at_passive();
    mutex_auto guard(&lock);
    // A full flush returns with the text written so far in the file. A
    // write-out that another thread runs meanwhile (the flush job) may have
    // left its loop before the caller's last lines came, so the caller waits
    // for it to end and writes the rest itself.
    while (full && passive && busy) {
        guard.unlock();
        std::this_thread::yield();
        guard.lock();
    }
    flush_locked(guard, full, passive);
}

void file_trace::flush_locked(mutex_auto& guard, bool full, bool passive)
{
    if (file_name.empty() || busy || suppressed)
        return;
    uint32_t retry = retry_write_ms;
    if (pending > 0 && passive) {
        busy = true;
        file_names names{file_name, old_name, roll_limit};
        uint32_t mode = open_mode;
        guard.unlock();
        retry = retry_open_ms;
        file_hnd out;
        if (out.open(names.file, mode, share_read)) {
            seek_end(out);
            // With roll-over, text that would take the file past the limit
            // goes to a fresh file instead, so that neither the file nor the
            // old one it becomes grows beyond the limit.
            bool limited = full && !names.old.empty() && !suppressed;
            uint64_t in_file = limited ? uint64_t(std::max<int64_t>(out.size(), 0)) : 0;
            bool reopened = true;
            guard.lock();
            while (pending > 0) {
                const char* p;
                int32_t n;
                pending_piece(p, n);
                if (limited) {
                    n = piece_within_limit(p, n, in_file, names.limit);
                    if (n == 0) {
                        guard.unlock();
                        roll_over(out, names);
                        reopened = out.open(names.file, mode, share_read);
                        if (reopened)
                            seek_end(out);
                        in_file = reopened ? uint64_t(std::max<int64_t>(out.size(), 0)) : 0;
                        guard.lock();
                        if (!reopened)
                            break;
                        continue;
                    }
                }
                guard.unlock();
                int64_t written = out.write(p, n);
                guard.lock();
                if (written <= 0)
                    break;
                written = std::min<int64_t>(written, n);
                in_file += uint64_t(written);
                pending -= int32_t(written);
                tail = (tail + int32_t(written)) % size;
            }
            guard.unlock();
            if (reopened) {
                after_write();
                uint64_t written_size = uint64_t(std::max<int64_t>(out.size(), 0));
                if (written_size > names.limit && full)
                    roll_over(out, names);
                guard.lock();
                file_size = written_size;
                guard.unlock();
                retry = retry_write_ms;
            }
        }
        out.close();
        guard.lock();
        busy = false;
    }
    if (!full)
        return;
    if (size < start_size)
        grow_locked(guard);
    else if (pending > 0 && !stopped && timer_open())
        arm_flush_job(retry);
}

// How much of a piece of n pending bytes at p goes into a file that holds
// in_file bytes without taking it past the limit: all of it when it fits,
// else up to its last line end that fits. 0: the file must be rolled over
// first. A file that is still empty takes what fits even without a line end
// (a line longer than the limit is cut), and the whole piece under a limit
// of 0, so that the write-out always moves on.
int32_t file_trace::piece_within_limit(const char* p, int32_t n, uint64_t in_file, uint64_t limit)
{
    uint64_t room = limit > in_file ? limit - in_file : 0;
    if (uint64_t(n) <= room)
        return n;
    int32_t fit = int32_t(room);
    for (int32_t i = fit; i > 0; --i)
        if (p[i - 1] == '\n')
            return i;
    if (in_file > 0)
        return 0;
    return fit > 0 ? fit : n;
}

// Closes the file and moves it to the old name; when the move fails the file
// is deleted, so the next write-out starts a new file either way.
void file_trace::roll_over(file_hnd& out, const file_names& names)
{
    if (names.old.empty() || suppressed)
        return;
    out.close();
    remove_file(names.old);
    rename_no_replace(names.file, names.old);
    remove_file(names.file);
}

void file_trace::seek_end(file_hnd& file) { file.seek(0, 2); }

void file_trace::check_size(uint64_t limit)
{
    if (!caller_at_passive())
        return;
    file_names names;
    {
        mutex_auto guard(&lock);
        if (busy || suppressed || file_name.empty())
            return;
        busy = true;
        names = {file_name, old_name, roll_limit};
    }
    uint64_t found = 0;
    file_hnd out;
    if (out.open(names.file, open_read, share_read_write)) {
        found = uint64_t(std::max<int64_t>(out.size(), 0));
        if (found >= limit && !names.old.empty())
            roll_over(out, names);
    }
    out.close();
    mutex_auto guard(&lock);
    file_size = found;
    busy = false;
}

void file_trace::stop()
{
    {
        mutex_auto guard(&lock);
        if (stopped || busy)
            return;
        stopped = true;
    }
    flush(false);
}

// Buffer management -----------------------------------------------------------

void file_trace::set_buffer(int32_t start, int32_t maximum, int32_t threshold, bool resize)
{
    mutex_auto guard(&lock);
    start_size = start;
    max_size = maximum;
    flush_threshold = threshold;
    if (!resize)
        return;
    if (size < start_size)
        grow_locked(guard);
    else if (size > max_size && pending == 0 && !busy) {
        guard.unlock();
        shrink_buffer();
    }
}

void file_trace::shrink_buffer()
{
    mutex_auto guard(&lock);
    if (size <= start_size || pending > 0 || busy)
        return;
    char* old = buffer;
    buffer = nullptr;
    size = head = tail = 0;
    guard.unlock();
    delete[] old;
    char* fresh = new (std::nothrow) char[size_t(start_size)];
    guard.lock();
    // Without a ring (failed allocation, or one came meanwhile) the next
    // write that may flush allocates again.
    if (fresh && !buffer && size == 0) {
        buffer = fresh;
        size = start_size;
        head = tail = pending = 0;
        return;
    }
    guard.unlock();
    delete[] fresh;
}

void file_trace::discard_buffer(bool force)
{
    mutex_auto guard(&lock);
    if (busy || (pending > 0 && !force))
        return;
    char* old = buffer;
    buffer = nullptr;
    size = pending = head = tail = 0;
    guard.unlock();
    delete[] old;
}

std::string file_trace::take_buffer()
{
    mutex_auto guard(&lock);
    std::string out;
    if (busy)
        return out;
    while (pending > 0) {
        const char* p;
        int32_t n;
        pending_piece(p, n);
        out.append(p, size_t(n));
        pending -= n;
        tail = (tail + n) % size;
    }
    return out;
}

int32_t file_trace::buffer_size()
{
    mutex_auto guard(&lock);
    return size;
}

int32_t file_trace::pending_bytes()
{
    mutex_auto guard(&lock);
    return pending;
}

uint64_t file_trace::last_file_size()
{
    mutex_auto guard(&lock);
    return file_size;
}

void file_trace::mark_for_dump(void (*add)(const void* start, int32_t size))
{
    if (!add) return;
    if (buffer && size > 0) add(buffer, size);
    if (!file_name.empty()) add(file_name.data(), int32_t((file_name.size() + 1) * sizeof(char16_t)));
    if (!old_name.empty()) add(old_name.data(), int32_t((old_name.size() + 1) * sizeof(char16_t)));
}

}  // namespace cl
