// cached_ini.cpp: the cached ini file: reads and changes under the lock, the
// load, the freshness check, and the write-back that merges the changes into
// the file with the lock released.
#include "common/ini/cached_ini.h"

#include <atomic>

#include "common/ini/ini_line.h"
#include "common/ini/ini_lines.h"
#include "common/ini/ini_trace.h"
#include "common/sync/build.h"
#include "common/time/tick.h"
#include "common/timer/global_timers.h"
#include "platform/nt/irql.h"

namespace cl {

namespace {

#if KORVALUNE_KERNEL
base_timer* write_timer_default = nullptr;
#else
base_timer* write_timer_default = &slow_timer;
#endif

// The state of the pauses between open attempts; any seed serves, and
// threads may race on it (the exact sequence does not matter).
std::atomic<uint32_t> retry_state{12345};

uint32_t retry_pause_ms(bool write_back)
{
    const uint32_t x = ini_delay_step();
    return 50 + uint32_t(uint64_t(x) * (write_back ? 200 : 50) / 714025);
}

// Files are touched only at PASSIVE_LEVEL in the driver; the programs have
// no such limit.
bool file_io_allowed()
{
    if constexpr (kernel_build)
        return nt::current_irql() == nt::passive_level;
    else
        return true;
}

// A digest of the lines of a file (FNV-1a), so that a write-back can tell
// whether the file still holds what this object last read or wrote, also
// when another program wrote it within the resolution of the time stamp.
struct line_digest {
    uint64_t value = 14695981039346656037ull;
    void add(std::u16string_view line)
    {
        for (char16_t c : line)
            value = (value ^ c) * 1099511628211ull;
        value = (value ^ 0x10000) * 1099511628211ull;   // the line end
    }
};

ini_line_source digest_reader(ini_text_file& f, line_digest& d)
{
    return [&f, &d](std::u16string& line) {
        if (!f.read_line(line))
            return false;
        d.add(line);
        return true;
    };
}

}  // namespace

void seed_ini_delays(uint32_t seed)
{
    retry_state.store(seed % 714025, std::memory_order_relaxed);
}

uint32_t ini_delay_step()
{
    const uint32_t x = uint32_t((uint64_t(retry_state.load(std::memory_order_relaxed)) * 4096 + 150889) % 714025);
    retry_state.store(x, std::memory_order_relaxed);
    return x;
}

base_timer* ini_write_timer()
{
    return write_timer_default;
}

void set_ini_write_timer(base_timer* t)
{
    write_timer_default = t;
}

cached_ini::cached_ini() : timer(ini_write_timer())
{
}

cached_ini::~cached_ini()
{
    {
        bool allowed = file_io_allowed();
        mutex_auto guard(&lock);
        if (allowed)
            write_back(guard);
        open = false;
    }
    alive = false;
    cancel_timer(&write_timer, true);
    cancel_timer(&refresh_timer, true);
    // A caller still inside an operation finishes before the cache goes.
    mutex_auto last(&lock);
}

bool cached_ini::read_string(std::u16string_view section, std::u16string_view key, std::u16string& value)
{
    return cache.read_string(section, key, value);
}

bool cached_ini::get_string(std::u16string_view section, std::u16string_view key, std::u16string& value)
{
    mutex_auto guard(&lock);
    return read_string(section, key, value);
}

bool cached_ini::get_string_fresh(std::u16string_view section, std::u16string_view key, std::u16string& value)
{
    mutex_auto guard(&lock);
    check_refresh(guard);
    return read_string(section, key, value);
}

void cached_ini::get_string_default(std::u16string& out, std::u16string_view section, std::u16string_view key,
                                    const char16_t* def)
{
    if (!get_string(section, key, out))
        out = def ? def : u"";
}

void cached_ini::set_file(std::u16string_view name, bool utf8_flag)
{
    mutex_auto guard(&lock);
    write_back(guard);     // what cannot be written to the old file is dropped below
    open = false;
    ini_file::set_file(name, utf8_flag);
    open = true;
    dirty = false;
    ansi_file = !utf8_flag;
    cache.clear();
    file_time = {};
    reload(guard);
}

bool cached_ini::get_section(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what)
{
    mutex_auto guard(&lock);
    return read_section(section, lines, what);
}

bool cached_ini::get_section_names(std::vector<std::u16string>& names)
{
    mutex_auto guard(&lock);
    return read_section_names(names);
}

bool cached_ini::get_section_fresh(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what)
{
    mutex_auto guard(&lock);
    check_refresh(guard);
    return read_section(section, lines, what);
}

bool cached_ini::get_section_names_fresh(std::vector<std::u16string>& names)
{
    mutex_auto guard(&lock);
    check_refresh(guard);
    return read_section_names(names);
}

bool cached_ini::has_section(std::u16string_view section)
{
    mutex_auto guard(&lock);
    return cache.find_section(section) != nullptr;
}

bool cached_ini::has_section_fresh(std::u16string_view section)
{
    mutex_auto guard(&lock);
    check_refresh(guard);
    return cache.find_section(section) != nullptr;
}

bool cached_ini::get_section_entries(std::u16string_view section, ini_key_values& pairs)
{
    mutex_auto guard(&lock);
    return read_section_entries(section, pairs);
}

bool cached_ini::get_section_entries_fresh(std::u16string_view section, ini_key_values& pairs)
{
    mutex_auto guard(&lock);
    check_refresh(guard);
    return read_section_entries(section, pairs);
}

bool cached_ini::read_section(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what)
{
    return cache.read_section(section, lines, what);
}

bool cached_ini::read_section_entries(std::u16string_view section, ini_key_values& pairs)
{
    return cache.read_section_entries(section, pairs);
}

bool cached_ini::read_section_names(std::vector<std::u16string>& names)
{
    cache.read_section_names(names);
    return true;
}

bool cached_ini::fits_encoding(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                               const std::vector<std::u16string>* lines)
{
    if (!ansi_file)
        return true;
    bool ok = ini_ansi_writable(section) && ini_ansi_writable(key) && ini_ansi_writable(value);
    if (lines)
        for (const std::u16string& line : *lines)
            ok = ok && ini_ansi_writable(line);
    if (!ok)
        ini_trace_refused(file_name, section);
    return ok;
}

bool cached_ini::put_string(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                            bool schedule)
{
    if (!writable(section, key, value))
        return false;
    mutex_auto guard(&lock);
    if (!fits_encoding(section, key, value, nullptr))
        return false;
    cache.set_value(section, key, value);
    if (!schedule)
        dirty = true;
    else
        check_write_flush(guard);
    return true;
}

bool cached_ini::delete_key(std::u16string_view section, std::u16string_view key)
{
    if (!deletable(section, key))
        return false;
    mutex_auto guard(&lock);
    if (cache.delete_key(section, key))
        check_write_flush(guard);
    return true;
}

bool cached_ini::delete_keys_with_prefix(std::u16string_view section, std::u16string_view prefix)
{
    if (!deletable(section, prefix))
        return false;
    mutex_auto guard(&lock);
    if (cache.delete_keys_with_prefix(section, prefix))
        check_write_flush(guard);
    return true;
}

bool cached_ini::remove_section(std::u16string_view section, bool schedule)
{
    if (!deletable(section))
        return false;
    mutex_auto guard(&lock);
    if (cache.remove_section(section) && schedule)
        check_write_flush(guard);
    return true;
}

bool cached_ini::delete_section(std::u16string_view section)
{
    return remove_section(section, true);
}

bool cached_ini::set_section(std::u16string_view section, const std::vector<std::u16string>& lines)
{
    if (!writable(section, lines))
        return false;
    mutex_auto guard(&lock);
    if (!fits_encoding(section, {}, {}, &lines))
        return false;
    cache.set_section(section, lines);
    check_write_flush(guard);
    return true;
}

bool cached_ini::flush()
{
    if (!file_io_allowed())
        return false;
    mutex_auto guard(&lock);
    return write_back(guard);
}

bool cached_ini::reload_locked()
{
    mutex_auto guard(&lock);
    return reload(guard);
}

void cached_ini::close()
{
    bool allowed = file_io_allowed();   // before the lock raises the IRQL
    mutex_auto guard(&lock);
    if (allowed)
        write_back(guard);
    open = false;
}

void cached_ini::schedule_refresh()
{
    mutex_auto guard(&lock);
    if (alive && timer)
        add_timer(timer, &refresh_timer, [this] { reload_locked(); }, 0, timer_one_shot);
}

// A run of changes is written write_delay after its first change: a job
// that is already armed keeps its time.
void cached_ini::check_write_flush(mutex_auto& guard)
{
    if (!alive)
        return;
    dirty = true;
    if (write_delay == 0)
        write_back(guard);
    else if (timer)
        add_timer(timer, &write_timer, [this] { flush(); }, write_delay, timer_one_shot);
}

std::unique_ptr<ini_text_file> cached_ini::open_with_retries(bool read_only, ini_open_error& error, uint32_t& code)
{
    uint32_t slept = 0;
    for (;;) {
        std::unique_ptr<ini_text_file> f = io().open(file_name, read_only, utf8, error, code);
        if (f || error != ini_open_error::sharing_violation || slept >= 5000)
            return f;
        uint32_t pause = retry_pause_ms(!read_only);
        delay_ms(int32_t(pause));
        slept += pause;
    }
}

bool cached_ini::check_refresh(mutex_auto& guard)
{
    if (!open)
        return false;
    uint32_t now = tick_count();
    if (now - last_check < refresh_interval)
        return false;
    std::u16string path = file_name;
    guard.unlock();
    if (!file_io_allowed()) {
        guard.lock();
        return false;
    }
    ini_file_stamp t;
    bool have = io().last_write_time(path, t);
    guard.lock();
    if (have && t == file_time) {
        last_check = now;
        return false;
    }
    return reload(guard);
}

bool cached_ini::reload(mutex_auto& guard)
{
    if (!alive || !open || !write_back(guard))
        return false;
    return load(guard);
}

bool cached_ini::load(mutex_auto& guard)
{
    if (writing || loading)
        return false;
    loading = true;
    guard.unlock();
    if (!file_io_allowed()) {
        guard.lock();
        loading = false;
        return false;
    }
    ini_open_error error = ini_open_error::none;
    uint32_t code = 0;
    std::unique_ptr<ini_text_file> f = open_with_retries(true, error, code);
    if (!f) {
        if (error != ini_open_error::not_found)
            trace_open_error(code);
        guard.lock();
        loading = false;
        if (!alive)
            return false;
        if (error == ini_open_error::not_found && !dirty) {
            // A missing file reads as an empty one, and is made in the
            // encoding that utf8 says.
            ansi_file = !utf8;
            cache.clear();
            file_time = {};
            file_digest = line_digest{}.value;
            last_check = tick_count();
            return true;
        }
        return false;
    }
    std::vector<ini_loaded_section> loaded;
    line_digest digest;
    ini_load_lines(digest_reader(*f, digest), loaded);
    bool whole = !f->read_failed();
    const bool marked = f->has_bom();
    // The time while the file is still open: nobody can have written it
    // since it was read.
    ini_file_stamp t;
    bool have = f->last_write_time(t);
    f.reset();
    guard.lock();
    loading = false;
    if (!alive || dirty || !whole)
        return false;          // changes made meanwhile win over what was read; a part is not the file
    cache.assign(loaded);
    ansi_file = !marked && !utf8;
    file_time = have ? t : ini_file_stamp{};
    file_digest = digest.value;
    last_check = tick_count();
    return true;
}

bool cached_ini::write_back(mutex_auto& guard)
{
    if (!alive || !open || writing || loading)
        return false;
    if (!dirty)
        return true;
    writing = true;
    guard.unlock();
    auto fail = [&] {
        guard.lock();
        writing = false;
        return false;
    };
    if (!file_io_allowed())
        return fail();

    ini_open_error error = ini_open_error::none;
    uint32_t code = 0;
    std::unique_ptr<ini_text_file> source = open_with_retries(false, error, code);
    if (!source) {
        trace_open_error(code);
        return fail();
    }
    std::u16string temp_path;
    std::unique_ptr<ini_text_file> temp = create_temp_file(*source, &temp_path);
    if (!temp) {
        source.reset();
        guard.lock();
        writing = false;
        ini_trace_temp_error(temp_name.empty() ? file_name : temp_name);
        return false;
    }
    cancel_timer(&write_timer, true);
    guard.lock();
    temp_name = temp_path;
    if (!alive) {
        guard.unlock();
        temp.reset();
        source.reset();
        return fail();
    }
    ini_section_list snapshot;
    cache.take_snapshot(snapshot);
    dirty = false;
    guard.unlock();

    bool ok = true;
    line_digest read_digest, written_digest;
    if (!snapshot.empty()) {
        auto write = [&](std::u16string_view l) {
            written_digest.add(l);
            return temp->write_line(l);
        };
        ok = ini_merge_lines(digest_reader(*source, read_digest), write, snapshot, source->is_utf8()) &&
             !source->read_failed();
        // A temporary file cut short by a full disk or by a failed read of
        // the ini file never takes the ini file's place; a failed replace
        // leaves the old file whole. Either way the changes stay pending.
        if (!ok)
            ini_trace_write_errors(temp_path);
        else if (!(ok = io().replace(*source, *temp)))
            ini_trace_copy_error(temp_path, file_name);
    }
    ini_file_stamp after;
    bool have_after = source->last_write_time(after);
    const bool marked = source->has_bom() || utf8;   // the encoding the file has now
    temp.reset();
    source.reset();

    guard.lock();
    writing = false;
    if (!ok) {
        cache.restore_snapshot(snapshot);
        dirty = true;
        return false;
    }
    if (!snapshot.empty()) {
        ansi_file = !marked;
        // When another program had written the file since this object last
        // saw it, the next fresh read loads it again to learn its changes.
        bool as_known = read_digest.value == file_digest;
        file_time = as_known && have_after ? after : ini_file_stamp{};
        file_digest = written_digest.value;
    }
    return true;
}

}  // namespace cl
