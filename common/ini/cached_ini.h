// cached_ini.h: cl::cached_ini, an ini file held in memory: reads answer from
// the cache under the object's lock, changes are made in memory and merged
// into the file later (after write_delay ms, on the write timer) through a
// temporary file, so that what the program did not change stays as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini/ini_cache.h"
#include "common/ini/ini_file.h"
#include "common/sync/mutex_auto.h"
#include "common/timer/base_timer.h"

namespace cl {

class cached_ini : public ini_file {
public:
    cached_ini();
    // Writes what is pending, then waits for a running write-back job.
    ~cached_ini() override;

    bool read_string(std::u16string_view section, std::u16string_view key, std::u16string& value) override;
    bool get_string(std::u16string_view section, std::u16string_view key, std::u16string& value) override;
    bool get_string_fresh(std::u16string_view section, std::u16string_view key, std::u16string& value) override;
    // Writes back what is pending for the old file, then loads the new one;
    // a file that cannot be read leaves an empty cache.
    void set_file(std::u16string_view name, bool utf8_flag) override;
    bool get_section(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what) override;
    bool get_section_names(std::vector<std::u16string>& names) override;
    bool get_section_fresh(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what) override;
    bool get_section_names_fresh(std::vector<std::u16string>& names) override;
    // A section marked deleted counts until the write-back removes it.
    bool has_section(std::u16string_view section) override;
    bool has_section_fresh(std::u16string_view section) override;
    bool put_string(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                    bool schedule) override;
    bool delete_key(std::u16string_view section, std::u16string_view key) override;
    bool set_section(std::u16string_view section, const std::vector<std::u16string>& lines) override;
    bool delete_section(std::u16string_view section) override;
    // Write-back now; false when it could not write (the changes stay pending).
    bool flush() override;
    bool reload_locked() override;
    // A last write-back; later changes stay in memory.
    void close() override;
    // A file is set and the object is open (from set_file until close).
    bool has_file() const { return open; }

    // Workers: the caller holds the lock (through guard where one is taken).
    bool read_section(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what);
    bool read_section_entries(std::u16string_view section, ini_key_values& pairs);
    bool read_section_names(std::vector<std::u16string>& names);
    // Merges the changes into the file. True when nothing was pending or all
    // was written; false, with the changes still pending, when the file could
    // not be opened or written.
    bool write_back(mutex_auto& guard);
    // Write-back, then load.
    bool reload(mutex_auto& guard);
    // Reloads when the file's time stamp changed (at most once per
    // refresh_interval).
    bool check_refresh(mutex_auto& guard);

    bool get_section_entries(std::u16string_view section, ini_key_values& pairs);
    bool get_section_entries_fresh(std::u16string_view section, ini_key_values& pairs);
    bool remove_section(std::u16string_view section, bool schedule);
    // Every key of the section that starts with prefix (without regard to case).
    bool delete_keys_with_prefix(std::u16string_view section, std::u16string_view prefix);
    // A reload on the write timer as soon as it can run.
    void schedule_refresh();
    // The value without a freshness check, or the default.
    void get_string_default(std::u16string& out, std::u16string_view section, std::u16string_view key,
                            const char16_t* def);

    // Owners change these while holding lock.
    lock_type lock{};
    uint32_t write_delay = 2000;        // ms from the first change to its write-back; 0 writes at once
    uint32_t refresh_interval = 0;      // ms between time-stamp checks of the fresh reads
    base_timer* timer;                  // runs the write-back and refresh jobs ("slow")

private:
    bool load(mutex_auto& guard);
    // False, traced, when the file is written in the ANSI code page and a
    // text holds a character that the code page lacks; under the lock.
    bool fits_encoding(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                       const std::vector<std::u16string>* lines);
    void check_write_flush(mutex_auto& guard);
    // The file opened with the retries that a sharing violation gets.
    std::unique_ptr<ini_text_file> open_with_retries(bool read_only, ini_open_error& error, uint32_t& code);

    ini_cache cache;
    ini_file_stamp file_time;   // the file's stamp at the last load or write-back; the default: unknown
    uint64_t file_digest = 0;  // of the lines at the last load or write-back
    bool ansi_file = true;      // the write-back writes the ANSI code page: no mark at the last load, utf8 off
    uint32_t last_check = 0;    // tick_count of the last load or unchanged time-stamp check
    bool dirty = false;         // changes not yet handed to a write-back
    bool writing = false;
    bool loading = false;
    bool open = false;          // a file is set
    bool alive = true;          // false once destruction began
    timer_handle write_timer{nullptr};
    timer_handle refresh_timer{nullptr};
    std::u16string temp_name;   // the temporary file of the last write-back
};

// The timer that new cached ini objects arm their jobs on: in the programs
// the library's "slow" timer; the driver sets its own at start.
base_timer* ini_write_timer();
void set_ini_write_timer(base_timer* timer);

// The generator of the pauses between open attempts: seeded at load from
// the system digest (the seed is taken mod 714025); each step gives its next
// value, which the system description also takes in.
void seed_ini_delays(uint32_t seed);
uint32_t ini_delay_step();

}  // namespace cl
