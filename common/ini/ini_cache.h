// ini_cache.h: the in-memory form of an ini file (sections and entries in file
// order with their change marks), its lookups and changes, and the snapshot
// a write-back takes of it. No lock and no file: cached_ini adds both.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cl {

struct ini_entry {
    std::u16string key;      // trimmed; empty for a plain line
    std::u16string value;    // for a plain entry the whole line
    bool changed = false;    // set or deleted since the last write-back
    bool synced = false;     // the file held a line of this key at the last load or write-back
    bool deleted = false;    // to leave the file at the next write-back; the value is empty
    bool plain = false;      // a comment or another line without key
};

// Hash and equality of names without regard to ASCII case, for lookups by
// any string view.
struct ini_fold_hash {
    using is_transparent = void;
    size_t operator()(std::u16string_view s) const noexcept;
};
struct ini_fold_equal {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept;
};

// The position of the first keyed entry of each key in a section's entries,
// beside the ordered list, so that a lookup in a long section need not scan
// it. Built when first needed; every change that moves or removes entries
// drops it. A copy starts empty.
struct ini_key_index {
    std::unordered_map<std::u16string, size_t, ini_fold_hash, ini_fold_equal> first;
    bool valid = false;

    ini_key_index() = default;
    ini_key_index(const ini_key_index&) {}
    ini_key_index& operator=(const ini_key_index&)
    {
        reset();
        return *this;
    }
    void reset()
    {
        first.clear();
        valid = false;
    }
};

struct ini_section {
    std::u16string name;     // trimmed; the nameless section (lines above the first header) is empty
    std::vector<ini_entry> entries;
    mutable ini_key_index index;   // of entries; see ini_cache::first_key
    bool deleted = false;    // to leave the file at the next write-back
    bool replaced = false;   // the next write-back writes the whole section from the entries
    bool on_disk = false;    // the file held the section at the last load or write-back
    bool changed = false;    // changed since the last load
    bool merged = false;     // in a write-back's snapshot: the merge has handled it
};

using ini_section_list = std::list<ini_section>;

// A section as the load reads it: its name and its normalised lines.
struct ini_loaded_section {
    std::u16string name;
    std::vector<std::u16string> lines;
};

// Flags of the section readers: which lines without key they return.
inline constexpr uint32_t ini_comment_lines = 0x1;
inline constexpr uint32_t ini_other_lines = 0x2;

using ini_key_values = std::vector<std::pair<std::u16string, std::u16string>>;

class ini_cache {
public:
    // Names are trimmed and compared without regard to ASCII case. A section
    // marked deleted is found; an entry marked deleted is not.
    ini_section* find_section(std::u16string_view name);
    const ini_section* find_section(std::u16string_view name) const;
    static const ini_entry* find_key(const ini_section& section, std::u16string_view key);

    bool read_string(std::u16string_view section, std::u16string_view key, std::u16string& value) const;
    // False, out untouched, for a missing or deleted section.
    bool read_section(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what) const;
    bool read_section_entries(std::u16string_view section, ini_key_values& pairs) const;
    void read_section_names(std::vector<std::u16string>& names) const;

    // Changes. Each returns whether it found something to act on, which is
    // when its caller schedules a write-back.
    void set_value(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    bool delete_key(std::u16string_view section, std::u16string_view key);
    bool delete_keys_with_prefix(std::u16string_view section, std::u16string_view prefix);
    bool remove_section(std::u16string_view section);
    void set_section(std::u16string_view section, const std::vector<std::u16string>& lines);

    // The write-back's snapshot: copies the changed sections into snapshot
    // (merged cleared) and brings the cache to the state the file will have:
    // deleted sections and entries dropped, the rest on disk and unchanged.
    void take_snapshot(ini_section_list& snapshot);
    // Undoes take_snapshot after the file could not be written: the changes
    // of the snapshot are pending again, merged with those made since.
    void restore_snapshot(const ini_section_list& snapshot);

    // Replaces the content with what a load read.
    void assign(const std::vector<ini_loaded_section>& loaded);
    void clear() { sections.clear(); }

    ini_section_list sections;

private:
    ini_section& find_or_create(std::u16string_view trimmed_name);
    static ini_entry* find_any_key(ini_section& section, std::u16string_view trimmed_key);
    // The position of the first keyed entry (deleted or not) of the key, or
    // the number of entries when there is none.
    static size_t first_key(const ini_section& section, std::u16string_view trimmed_key);
};

// Names as the cache compares them: same length, ASCII letters folded.
bool ini_name_equal(std::u16string_view a, std::u16string_view b);

}  // namespace cl
