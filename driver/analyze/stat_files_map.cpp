// stat_files_map.cpp: the one map of day records and open month files: the
// current day's record for the ports, the switch at midnight, the month
// files opened and closed, and the flush that writes and frees the records
// nobody holds.
#include "driver/analyze/daily_stats.h"

#include "common/file/nt_file.h"
#include "common/ini/cached_ini.h"
#include "common/time/packed_time.h"
#include "common/timer/passive_timer.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "platform/nt/file.h"
#include "platform/nt/irql.h"
#include "platform/nt/object.h"

namespace {

stat_files_map the_map;
std::u16string directory_override;

// The month files are written back 2000 ms after a change.
constexpr uint32_t month_write_delay_ms = 2000;

// Hour and minute cleared.
constexpr uint32_t day_mask = ~0x7FFu;
constexpr uint32_t month_mask = ~0xFFFFu;

uint64_t statistics_slot()
{
    return global_driver_clock.microseconds.load(std::memory_order_relaxed) >> 20;
}

// The local date of the cache, taken again once per statistics slot; the
// caller holds the day lock.
uint32_t cached_day(stat_files_map::now_cache& cache)
{
    const uint64_t slot = statistics_slot();
    if (!cache.taken || cache.slot != slot) {
        cl::packed_time now;
        cl::system_time_packed(now, false);
        cache.high = now.high;
        cache.slot = slot;
        cache.taken = true;
    }
    return cache.high & day_mask;
}

// The logs folder below the program-data directory, made when missing.
void make_logs_folder(const std::u16string& directory)
{
    nt::owned_unicode_string name(cl::dos_path_to_nt_path(directory + u"logs"));
    nt::object_attributes oa;
    oa.object_name = name.get();
    oa.attributes = nt::obj_case_insensitive | nt::obj_kernel_handle;
    nt::io_status_block iosb;
    nt::handle h = nullptr;
    nt::status st = nt::create_file(&h, nt::file_list_directory | nt::synchronize, oa, &iosb,
                                    nt::file_attribute_normal, nt::file_share_read | nt::file_share_write,
                                    nt::file_open_if, nt::file_directory_file | nt::file_synchronous_io_nonalert);
    if (nt::success(st))
        nt::close(h);
}

void free_record(daily_traffic_stats* record)
{
    cl::cancel_timer(&record->load_job, true);
    delete record;
}

}  // namespace

stat_files_map& the_stat_files_map()
{
    return the_map;
}

stat_files_map::stat_files_map()
{
    nt::initialize_event(&file_gate, nt::event_type::synchronization, true);
}

std::u16string stat_files_directory()
{
    if (!directory_override.empty())
        return directory_override;
    const std::u16string* d = program_data_dir();
    return d ? *d : std::u16string();
}

void set_stat_files_directory(std::u16string_view directory)
{
    directory_override.assign(directory);
}

cl::base_timer* stat_files_timer()
{
    return slow_timer();
}

month_file* stat_files_map::file_for_month(uint32_t day_key)
{
    if (nt::current_irql() != nt::passive_level)
        return nullptr;
    const std::u16string directory = stat_files_directory();
    if (directory.empty())
        return nullptr;
    const uint32_t key = day_key & month_mask;
    nt::wait_for_single_object(&file_gate, nullptr);
    month_file* entry = nullptr;
    bool fresh = false;
    {
        cl::mutex_auto guard(&month_lock);
        auto it = months.find(key);
        if (it != months.end()) {
            entry = it->second.get();
        } else {
            auto made = std::make_unique<month_file>();
            made->month_key = key;
            made->ini = std::make_unique<cl::cached_ini>();
            entry = made.get();
            months.emplace(key, std::move(made));
            fresh = true;
        }
        ++entry->references;
    }
    if (fresh) {
        {
            cl::mutex_auto g(&entry->ini->lock);
            entry->ini->write_delay = month_write_delay_ms;
            entry->ini->refresh_interval = 0;
        }
        make_logs_folder(directory);
        // Program names may hold any character: the logs are UTF-8.
        entry->ini->set_file(month_log_path(directory, key), true);
    }
    nt::set_event(&file_gate);
    return entry;
}

void stat_files_map::release_month(month_file* entry)
{
    if (!entry)
        return;
    nt::wait_for_single_object(&file_gate, nullptr);
    std::unique_ptr<month_file> closing;
    {
        cl::mutex_auto guard(&month_lock);
        if (--entry->references <= 0) {
            auto it = months.find(entry->month_key);
            if (it != months.end() && it->second.get() == entry) {
                closing = std::move(it->second);
                months.erase(it);
            }
        }
    }
    // The cached ini writes its pending changes back as it goes.
    closing.reset();
    nt::set_event(&file_gate);
}

void stat_files_map::flush()
{
    if (nt::current_irql() != nt::passive_level)
        return;
    {
        cl::mutex_auto guard(&day_lock);
        if (flushing)
            return;
        flushing = true;
        for (auto it = days.begin(); it != days.end();) {
            daily_traffic_stats* record = it->second;
            if (record->references > 0) {
                ++it;
                continue;
            }
            days.erase(it);
            guard.unlock();
            stats_log_write(record);
            month_file* month = record->month.exchange(nullptr);
            release_month(month);
            free_record(record);
            guard.lock();
            it = days.begin();
        }
        flushing = false;
    }
    cl::cancel_timer(&flush_job, false);
}

void stat_files_map::schedule_flush()
{
    if (cl::base_timer* timer = stat_files_timer())
        cl::add_timer(timer, &flush_job, [] { the_stat_files_map().flush(); }, 0, cl::timer_one_shot, true);
    else if (nt::current_irql() == nt::passive_level)
        flush();
}

void stat_files_flush()
{
    the_map.flush();
}

namespace {

// The caller holds the day lock.
daily_traffic_stats* current_locked(stat_files_map& map)
{
    const uint32_t key = cached_day(map.now_current);
    auto it = map.days.find(key);
    if (it != map.days.end()) {
        ++it->second->references;
        return it->second;
    }
    auto* record = new daily_traffic_stats;
    record->day_key = key;
    record->date_text = day_text(key);
    record->references = 1;
    // Deferred: the day lock is held.
    daily_traffic_stats_load(record);
    map.days.emplace(key, record);
    return record;
}

// The caller holds the day lock; true when the flush is to be scheduled.
bool release_locked(daily_traffic_stats* record)
{
    return --record->references == 0;
}

}  // namespace

daily_traffic_stats* daily_stats_current()
{
    cl::mutex_auto guard(&the_map.day_lock);
    return current_locked(the_map);
}

void daily_stats_day_check(daily_traffic_stats*& holder)
{
    bool flush_now = false;
    {
        cl::mutex_auto guard(&the_map.day_lock);
        const uint32_t today = cached_day(the_map.now_check);
        if (holder && holder->day_key == today)
            return;
        if (holder)
            flush_now = release_locked(holder);
        // A new record is made for the day of the current-record cache,
        // which may lag this one by a slot: take it again now.
        the_map.now_current = the_map.now_check;
        holder = current_locked(the_map);
    }
    if (flush_now)
        the_map.schedule_flush();
}

void daily_stats_release(daily_traffic_stats* record)
{
    if (!record)
        return;
    bool flush_now;
    {
        cl::mutex_auto guard(&the_map.day_lock);
        flush_now = release_locked(record);
    }
    if (flush_now)
        the_map.schedule_flush();
}
