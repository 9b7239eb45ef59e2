// ini_merge.cpp: the load of a cache from the file's lines and the
// write-back's merge of a cache's changes into them.
#include "common/ini/ini_lines.h"

#include <map>
#include <unordered_set>

#include "common/ini/ini_line.h"
#include "common/strutil/edit.h"

namespace cl {

void ini_load_lines(const ini_line_source& read, std::vector<ini_loaded_section>& out)
{
    out.clear();
    std::unordered_set<std::u16string> seen;   // lower-cased names
    std::u16string line, name;
    ini_loaded_section* current = nullptr;
    bool dropping = false;                     // inside a later occurrence of a name
    while (read(line)) {
        trim_left_w(line);
        if (line.empty())
            continue;
        if (parse_section_header(line, name)) {
            if (seen.insert(to_lower_w(name)).second) {
                current = &out.emplace_back();
                current->name = name;
                dropping = false;
            } else {
                current = nullptr;
                dropping = true;
            }
            continue;
        }
        if (dropping)
            continue;
        if (!current) {
            // Lines above the first header: the nameless section.
            seen.insert(std::u16string());
            current = &out.emplace_back();
        }
        current->lines.push_back(normalized_ini_line(line));
    }
}

namespace {

using key_map = std::map<std::u16string, const ini_entry*>;   // by lower-cased key

class merger {
public:
    merger(const ini_line_sink& write, ini_section_list& snapshot) : write(write), snapshot(snapshot) {}

    bool run(const ini_line_source& read, bool utf8);

private:
    void out(std::u16string_view text) { ok = write(text) && ok; }
    void out_entry(const ini_entry& e)
    {
        if (e.plain)
            out(e.value);
        else
            out(e.key + u'=' + e.value);
    }
    void out_entries(const ini_section& s)
    {
        for (const ini_entry& e : s.entries)
            if (!e.deleted)
                out_entry(e);
    }
    void out_header(const ini_section& s) { out(u"[" + s.name + u"]"); }
    ini_section* find(std::u16string_view name)
    {
        for (ini_section& s : snapshot)
            if (ini_name_equal(s.name, name))
                return &s;
        return nullptr;
    }
    void flush_map();
    bool begin_section(std::u16string_view name, bool is_header);
    void nameless_first();

    const ini_line_sink& write;
    ini_section_list& snapshot;
    bool ok = true;
    bool has_map = false;
    key_map keys;
};

// New keys of a partly changed section go to its end, after its blank lines
// and comments, in the order of their lower-cased keys.
void merger::flush_map()
{
    if (!has_map)
        return;
    for (auto& [lower, e] : keys)
        if (!e->deleted)
            out_entry(*e);
    keys.clear();
    has_map = false;
}

bool merger::begin_section(std::u16string_view name, bool is_header)
{
    ini_section* s = find(name);
    if (!s || s->merged)
        return false;          // not changed, or a later occurrence: copied as it is
    s->merged = true;
    if (s->replaced) {
        if (!s->deleted) {
            // The nameless section keeps a "[]" header that the file gave it.
            if (!s->name.empty() || is_header)
                out_header(*s);
            out_entries(*s);
        }
        return true;           // the file's lines of the section are dropped
    }
    for (const ini_entry& e : s->entries)
        if (e.changed && !e.plain)
            keys[to_lower_w(e.key)] = &e;
    if (keys.empty())
        return false;
    if (!s->name.empty())
        out_header(*s);
    has_map = true;
    return true;
}

// A new nameless section is written before the first header: appended at
// the end it would fall into the last section. One that the file holds
// (at its top, or under a "[]" header further down) is merged where it is.
void merger::nameless_first()
{
    ini_section* s = find(u"");
    if (!s || s->merged || s->deleted || s->on_disk)
        return;
    s->merged = true;
    out_entries(*s);
}

bool merger::run(const ini_line_source& read, bool utf8)
{
    std::u16string line, name, key, value;
    bool first = true, at_start = true, accepted = false, nameless_seen = false, any_header = false;
    while (read(line)) {
        trim_left_w(line);
        if (first && utf8 && !line.empty())
            out(u"");
        first = false;
        if (line.empty()) {
            if (!accepted || has_map)
                out(line);
            continue;
        }
        bool is_header = parse_section_header(line, name);
        any_header = any_header || is_header;
        if (is_header || at_start) {
            if (!is_header)
                name.clear();
            at_start = false;
            flush_map();
            if (!name.empty() && !nameless_seen)
                nameless_first();
            nameless_seen = true;
            accepted = begin_section(name, is_header);
            if (!accepted) {
                out(line);
                continue;
            }
            if (!(has_map && name.empty()))
                continue;      // the header went out with the section, or the section goes
            // The first line of the nameless section is one of its lines.
        }
        if (!accepted) {
            out(line);
        } else if (has_map) {
            if (!is_ini_comment(line) && split_ini_line(line, key, value)) {
                auto it = keys.find(to_lower_w(key));
                if (it != keys.end()) {
                    // A deleted key stays in the map: every line of it in
                    // the section goes. A set key is written once; later
                    // lines of it are copied.
                    if (!it->second->deleted) {
                        out_entry(*it->second);
                        keys.erase(it);
                    }
                    continue;
                }
            }
            out(line);
        }
    }
    if (first && utf8)
        out(u"");
    flush_map();
    for (const ini_section& s : snapshot) {
        if (s.deleted || s.merged)
            continue;
        // A nameless section that the file no longer holds goes under a
        // "[]" header where a header came before: without one it would
        // fall into that section.
        if (!s.name.empty() || (any_header && s.on_disk))
            out_header(s);
        out_entries(s);
    }
    return ok;
}

}  // namespace

bool ini_merge_lines(const ini_line_source& read, const ini_line_sink& write, ini_section_list& snapshot, bool utf8)
{
    return merger(write, snapshot).run(read, utf8);
}

}  // namespace cl
