// class_set_ini.cpp: the class and filter sections of a class set in
// settings.ini: reading them into the set, writing the set back, and the
// "-delay copy" links between classes.
#include "driver/classify/rules/class_set_ini.h"

#include <string>
#include <vector>

#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/ini/ini_line.h"
#include "common/strutil/compare.h"
#include "common/trace/string_trace.h"
#include "driver/classify/rules/class_command.h"
#include "driver/classify/rules/filter_line.h"

namespace {
struct entry {
    std::u16string key, value;
};

// The key lines of the section, split at their first "=" and trimmed; a
// missing section or file gives none.
std::vector<entry> read_entries(limit_set& set, const std::u16string& section)
{
    std::vector<entry> out;
    cl::cached_ini* ini = set.settings();
    if (!ini)
        return out;
    std::vector<std::u16string> lines;
    {
        cl::mutex_auto guard(&ini->lock);
        ini->check_refresh(guard);
        ini->read_section(section, lines, 0);
    }
    for (const std::u16string& line : lines) {
        entry e;
        if (cl::split_ini_line(line, e.key, e.value))
            out.push_back(std::move(e));
    }
    return out;
}

bool key_is(const std::u16string& key, std::u16string_view name)
{
    return cl::wcsnicmp_len(key.data(), key.size(), name.data(), name.size()) == 0;
}

// Writes to both the caller's output and the error trace list.
class both_outputs {
public:
    explicit both_outputs(cl::tracer* out)
    {
        cl::tracer_add(&list, &sink);
        caller = out;
    }
    ~both_outputs()
    {
        if (!text.empty()) {
            cl::trace_write_w(&cl::error_tracer, text);
            if (caller)
                cl::trace_write_w(caller, text);
        }
    }
    both_outputs(const both_outputs&) = delete;
    both_outputs& operator=(const both_outputs&) = delete;
    cl::tracer* out() { return &list; }

private:
    std::u16string text;
    cl::wstring_trace sink{&text};
    cl::tracer list;
    cl::tracer* caller;
};
}  // namespace

void limit_set_load(limit_set& set)
{
    schedule_ini_sync_sections();
    limit_set_load_classes(set);
    limit_set_load_filters(set, nullptr);
}

void limit_set_load_classes(limit_set& set)
{
    for (const entry& e : read_entries(set, set.class_section))
        if (key_is(e.key, u"class"))
            class_options_parse(set, e.value.c_str(), &cl::error_tracer, false);
    limit_set_link_delay_copies(set);
}

void limit_set_load_filters(limit_set& set, cl::tracer* out)
{
    for (const entry& e : read_entries(set, set.filter_section)) {
        if (!key_is(e.key, u"filter"))
            continue;
        traffic_filter filter;
        bool print = false;
        bool ok;
        {
            both_outputs messages(out);
            ok = filter_parse(set, e.value.c_str(), messages.out(), filter, print);
        }
        if (ok)
            set.filters.push_back(filter);
    }
    limit_set_build_filter_lists(set);
}

void limit_set_link_delay_copies(limit_set& set)
{
    for (traffic_class* c : set.classes) {
        c->delay_source = nullptr;
        if (c->delay_copy_name.empty())
            continue;
        for (traffic_class* d : set.classes)
            if (d != c && d->name == c->delay_copy_name) {
                c->delay_source = d;
                c->delay = d->delay;
                break;
            }
    }
}

void limit_set_save_classes(limit_set& set, cl::tracer* out)
{
    std::vector<std::u16string> lines;
    for (const traffic_class* cls : set.classes) {
        std::u16string value = traffic_class_options_text(*cls, set.is_limit);
        // An unlimited limit class written as its bare name would read back
        // as a request to show it, and the class and its filters would be
        // lost at the next load.
        if (set.is_limit && !cls->is_builtin && cls->speed == speed_unlimited)
            value += u" -speed inf";
        lines.push_back(u"class=" + value);
    }
    if (cl::cached_ini* ini = set.settings())
        ini->set_section(set.class_section, lines);
    cl::trace_format(out, "%? class settings saved.\n", set.name);
}

void limit_set_save_filters(limit_set& set, cl::tracer* out)
{
    std::vector<std::u16string> lines;
    for (const traffic_filter& f : set.filters)
        lines.push_back(u"filter=" + f.text);
    if (cl::cached_ini* ini = set.settings())
        ini->set_section(set.filter_section, lines);
    cl::trace_format(out, "%? filter settings saved.\n", set.name);
}
