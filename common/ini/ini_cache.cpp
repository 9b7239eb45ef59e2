// ini_cache.cpp: lookups, changes, snapshot and restore of the in-memory ini.
#include "common/ini/ini_cache.h"

#include <algorithm>
#include <cstring>

#include "common/ini/ini_line.h"
#include "common/strutil/compare.h"

namespace cl {

bool ini_name_equal(std::u16string_view a, std::u16string_view b)
{
    // The length test first: an equal comparison needs equal lengths anyway.
    // Names are mostly written as they are asked for: equal units settle it
    // without folding them.
    if (a.size() != b.size())
        return false;
    if (std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0)
        return true;
    return wcsnicmp_len(a.data(), a.size(), b.data(), b.size()) == 0;
}

size_t ini_fold_hash::operator()(std::u16string_view s) const noexcept
{
    // Four folded units to a word and one multiplication per word, so that
    // the chain of multiplications is a quarter of the name's length.
    auto fold = [](char16_t c) -> uint64_t { return uint64_t(c) + (uint16_t(c - u'A') < 26u ? 0x20u : 0u); };
    uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
    size_t i = 0;
    for (; i + 4 <= s.size(); i += 4) {
        const uint64_t w = fold(s[i]) | fold(s[i + 1]) << 16 | fold(s[i + 2]) << 32 | fold(s[i + 3]) << 48;
        h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    for (unsigned shift = 0; i < s.size(); ++i, shift += 16)
        w |= fold(s[i]) << shift;
    h = (h ^ w) * 0x94d049bb133111ebull;
    return size_t(h ^ (h >> 31));
}

bool ini_fold_equal::operator()(std::u16string_view a, std::u16string_view b) const noexcept
{
    return ini_name_equal(a, b);
}

namespace {

// Sections this short are scanned: a hash costs more than the scan.
constexpr size_t index_from = 8;

void append_key_line(std::vector<std::u16string>& lines, const ini_entry& e)
{
    std::u16string line;
    line.reserve(e.key.size() + 1 + e.value.size());
    line.append(e.key).append(1, u'=').append(e.value);
    lines.push_back(std::move(line));
}

}  // namespace

ini_section* ini_cache::find_section(std::u16string_view name)
{
    std::u16string_view n = trimmed_view(name);
    for (ini_section& s : sections)
        if (ini_name_equal(s.name, n))
            return &s;
    return nullptr;
}

const ini_section* ini_cache::find_section(std::u16string_view name) const
{
    return const_cast<ini_cache*>(this)->find_section(name);
}

size_t ini_cache::first_key(const ini_section& section, std::u16string_view trimmed_key)
{
    const std::vector<ini_entry>& entries = section.entries;
    if (entries.size() < index_from) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (!entries[i].plain && ini_name_equal(entries[i].key, trimmed_key))
                return i;
        return entries.size();
    }
    ini_key_index& index = section.index;
    if (!index.valid) {
        index.first.clear();
        index.first.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
            if (!entries[i].plain)
                index.first.try_emplace(entries[i].key, i);
        index.valid = true;
    }
    auto it = index.first.find(trimmed_key);
    return it == index.first.end() ? entries.size() : it->second;
}

// The first entry of the key is found through the index; a deleted one is
// passed over to a later entry of the same key (the file may hold several).
const ini_entry* ini_cache::find_key(const ini_section& section, std::u16string_view key)
{
    std::u16string_view k = trimmed_view(key);
    // first_key answers an entry of the key (or the end): only the entries
    // after it need their key compared.
    for (size_t i = first_key(section, k), first = i; i < section.entries.size(); ++i) {
        const ini_entry& e = section.entries[i];
        if (!e.deleted && !e.plain && (i == first || ini_name_equal(e.key, k)))
            return &e;
    }
    return nullptr;
}

ini_entry* ini_cache::find_any_key(ini_section& section, std::u16string_view trimmed_key)
{
    size_t i = first_key(section, trimmed_key);
    return i < section.entries.size() ? &section.entries[i] : nullptr;
}

bool ini_cache::read_string(std::u16string_view section, std::u16string_view key, std::u16string& value) const
{
    const ini_section* s = find_section(section);
    if (!s)
        return false;
    const ini_entry* e = find_key(*s, key);
    if (!e)
        return false;
    value = e->value;
    return true;
}

bool ini_cache::read_section(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what) const
{
    const ini_section* s = find_section(section);
    if (!s || s->deleted)
        return false;
    lines.clear();
    for (const ini_entry& e : s->entries) {
        if (e.deleted)
            continue;
        if (!e.plain)
            append_key_line(lines, e);
        else if (is_ini_comment(e.value) ? (what & ini_comment_lines) : (what & ini_other_lines))
            lines.push_back(e.value);
    }
    return true;
}

bool ini_cache::read_section_entries(std::u16string_view section, ini_key_values& pairs) const
{
    const ini_section* s = find_section(section);
    if (!s || s->deleted)
        return false;
    pairs.clear();
    for (const ini_entry& e : s->entries)
        if (!e.deleted && !e.plain)
            pairs.emplace_back(e.key, e.value);
    return true;
}

void ini_cache::read_section_names(std::vector<std::u16string>& names) const
{
    names.clear();
    for (const ini_section& s : sections)
        if (!s.deleted)
            names.push_back(s.name);
}

ini_section& ini_cache::find_or_create(std::u16string_view trimmed_name)
{
    for (ini_section& s : sections)
        if (ini_name_equal(s.name, trimmed_name))
            return s;
    ini_section fresh;
    fresh.name.assign(trimmed_name);
    // The nameless section holds the lines above the first header.
    if (trimmed_name.empty())
        return sections.emplace_front(std::move(fresh));
    return sections.emplace_back(std::move(fresh));
}

void ini_cache::set_value(std::u16string_view section, std::u16string_view key, std::u16string_view value)
{
    ini_section& s = find_or_create(trimmed_view(section));
    std::u16string_view k = trimmed_view(key);
    ini_entry* e = find_any_key(s, k);
    if (!e) {
        ini_entry fresh;
        fresh.key.assign(k);
        fresh.value.assign(value);
        fresh.changed = true;
        if (s.index.valid)
            s.index.first.try_emplace(fresh.key, s.entries.size());
        s.entries.push_back(std::move(fresh));
    } else {
        // A deleted entry always comes back, even with the empty value it holds.
        if (!e->deleted && e->value == value && e->key == k)
            return;
        e->value.assign(value);
        e->key.assign(k);
        e->changed = true;
        e->deleted = false;
        // synced stays: the file still holds the old line of this key, and a
        // later delete must reach it.
    }
    s.deleted = false;
    s.changed = true;
}

bool ini_cache::delete_key(std::u16string_view section, std::u16string_view key)
{
    ini_section* s = find_section(section);
    if (!s)
        return false;
    ini_entry* e = find_any_key(*s, trimmed_view(key));
    if (!e)
        return false;
    if (e->synced) {
        e->value.clear();
        e->changed = true;
        e->deleted = true;
    } else {
        s->entries.erase(s->entries.begin() + (e - s->entries.data()));
        s->index.reset();
    }
    s->changed = true;
    return true;
}

bool ini_cache::delete_keys_with_prefix(std::u16string_view section, std::u16string_view prefix)
{
    ini_section* s = find_section(section);
    if (!s)
        return false;
    auto matches = [&](const ini_entry& e) {
        return e.key.size() >= prefix.size() &&
               wcsnicmp_len(e.key.data(), prefix.size(), prefix.data(), prefix.size()) == 0;
    };
    std::erase_if(s->entries, [&](const ini_entry& e) { return matches(e) && !e.synced; });
    s->index.reset();
    for (ini_entry& e : s->entries) {
        if (matches(e)) {
            e.value.clear();
            e.changed = true;
            e.deleted = true;
        }
    }
    s->changed = true;
    return true;
}

bool ini_cache::remove_section(std::u16string_view section)
{
    std::u16string_view n = trimmed_view(section);
    for (auto it = sections.begin(); it != sections.end(); ++it) {
        if (!ini_name_equal(it->name, n))
            continue;
        if (it->on_disk) {
            it->deleted = it->replaced = it->changed = true;
            it->entries.clear();
            it->index.reset();
        } else {
            sections.erase(it);
        }
        return true;
    }
    return false;
}

void ini_cache::set_section(std::u16string_view section, const std::vector<std::u16string>& lines)
{
    std::u16string_view n = trimmed_view(section);
    ini_section& s = find_or_create(n);
    s.name.assign(n);
    s.deleted = false;
    s.replaced = true;
    s.entries.clear();
    s.index.reset();
    for (const std::u16string& line : lines) {
        ini_entry e;
        e.changed = true;
        if (!split_ini_line(line, e.key, e.value)) {
            e.plain = true;
            e.value.assign(trimmed_view(line));
        }
        s.entries.push_back(std::move(e));
    }
    s.changed = true;
}

void ini_cache::take_snapshot(ini_section_list& snapshot)
{
    snapshot.clear();
    for (const ini_section& s : sections) {
        if (s.changed) {
            snapshot.push_back(s);
            snapshot.back().merged = false;
        }
    }
    for (auto it = sections.begin(); it != sections.end();) {
        if (it->deleted) {
            it = sections.erase(it);
            continue;
        }
        it->replaced = false;
        it->on_disk = true;
        if (std::erase_if(it->entries, [](const ini_entry& e) { return e.deleted; }))
            it->index.reset();
        for (ini_entry& e : it->entries) {
            e.changed = false;
            e.synced = true;
        }
        ++it;
    }
}

void ini_cache::restore_snapshot(const ini_section_list& snapshot)
{
    for (const ini_section& old : snapshot) {
        ini_section* s = find_section(old.name);
        if (!s) {
            // Only a deleted section leaves the cache at the snapshot, and
            // nothing has named it since: its deletion is pending again.
            ini_section again = old;
            again.entries.clear();
            again.merged = false;
            sections.push_back(std::move(again));
            continue;
        }
        if (s->deleted)
            continue;             // deleted since: the deletion covers the old changes
        s->changed = true;
        s->on_disk = old.on_disk;
        if (old.deleted) {
            // Deleted, then named again: the file still holds the old section,
            // which the new content must replace as a whole.
            s->replaced = true;
            continue;
        }
        if (old.replaced)
            s->replaced = true;
        if (s->replaced)
            continue;
        for (const ini_entry& e : old.entries) {
            if (!e.changed || e.plain)
                continue;
            if (ini_entry* now = find_any_key(*s, e.key)) {
                now->changed = true;
                now->synced = e.synced;
            } else if (e.deleted) {
                if (s->index.valid)
                    s->index.first.try_emplace(e.key, s->entries.size());
                s->entries.push_back(e);
            }
        }
    }
}

void ini_cache::assign(const std::vector<ini_loaded_section>& loaded)
{
    sections.clear();
    for (const ini_loaded_section& l : loaded) {
        ini_section& s = sections.emplace_back();
        s.name = l.name;
        s.on_disk = true;
        s.entries.reserve(l.lines.size());
        for (const std::u16string& line : l.lines) {
            ini_entry e;
            e.synced = true;
            if (!split_key_value(line, e.key, e.value)) {
                e.plain = true;
                e.key.clear();
                e.value.assign(trimmed_view(line));
            }
            s.entries.push_back(std::move(e));
        }
    }
}

}  // namespace cl
