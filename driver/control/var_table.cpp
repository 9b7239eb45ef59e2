// var_table.cpp: the variable table operations and the argument grammar of
// "set" and "gset".
#include "driver/control/var_table.h"

#include <utility>

#include "common/format/format.h"
#include "common/trace/tracer.h"
#include "driver/control/global_settings_standin.h"

namespace {

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool is_blank(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The terminating NUL is not a blank, so the loop stops at the end of the text; p must be a
// terminated string, not null.
const char16_t* skip_blanks(const char16_t* p)
{
    while (is_blank(*p))
        ++p;
    return p;
}

void reply_unknown(cl::tracer* reply, std::u16string_view name)
{
    cl::trace_write_w(reply, cl::format(u"unknown variable '%?'\n", name));
}

}  // namespace

void var_table_insert(var_table& table, const char16_t* name, std::unique_ptr<var_type_handler_base> handler)
{
    if (!handler)
        return;
    // The raw pointer is taken before the move empties handler; it stays good because the map then
    // owns the same object.
    var_type_handler_base* h = handler.get();
    // Assignment destroys a handler already stored under the name.
    table.map.insert_or_assign(std::u16string(name), std::move(handler));
    // An unavailable handler stays in the table without its variable being loaded; the lookups
    // hide it until its availability flag turns true.
    if (h->available())
        h->load_ini(name);
}

void var_table_remove(var_table& table, std::u16string_view name)
{
    auto it = table.map.find(name);
    if (it != table.map.end())
        table.map.erase(it);
}

void var_table_clear(var_table& table)
{
    // Handlers first, then the entries: no handler's destructor sees a half
    // torn-down table.
    for (auto& entry : table.map)
        entry.second.reset();
    // The swapped-out entries die with the temporary at the end of this statement, leaving the
    // table empty and reusable.
    var_table::entries().swap(table.map);
}

// The result is borrowed from the table: it dangles once the name is removed or replaced, or the
// table is cleared.
var_type_handler_base* var_table_find(var_table& table, std::u16string_view name)
{
    auto it = table.map.find(name);
    if (it == table.map.end() || !it->second || !it->second->available())
        return nullptr;
    return it->second.get();
}

bool var_table_save(var_table& table, std::u16string_view name)
{
    auto it = table.map.find(name);
    if (it == table.map.end() || !it->second || !it->second->available())
        return false;
    // Passes the map's own key because save needs a terminated string, which a string_view does
    // not promise. That is why the lookup is done here and not through var_table_find, which
    // returns no key.
    return it->second->save(it->first.c_str());
}

void var_show(var_table& table, std::u16string_view name, cl::tracer* reply, uint32_t flags)
{
    var_type_handler_base* h = var_table_find(table, name);
    if (!h) {
        reply_unknown(reply, name);
        return;
    }
    cl::trace_write_w(reply, cl::format(u"%? = %?\n", name, h->print(flags)));
}

void var_list(var_table& table, cl::tracer* reply, uint32_t flags)
{
    std::u16string text;
    for (auto& [name, h] : table.map) {
        if (!h || !(h->listed || (flags & var_flag_hidden)) || !h->available())
            continue;
        cl::format_append(text, u"%?%?%?\n", name, h->listed ? u" = " : u" *= ", h->print(flags));
    }
    cl::trace_write_w(reply, text);
}

bool var_assign(var_table& table, std::u16string_view name, const char16_t*& cursor, cl::tracer* reply,
                uint32_t flags)
{
    var_type_handler_base* h = var_table_find(table, name);
    if (!h) {
        reply_unknown(reply, name);
        return false;
    }
    cursor = skip_blanks(cursor);
    // The token is a copy used only to recognise a help request. The cursor stays at the start of
    // the value, so parse sees the original text: "/?" matches as "-?", while "/5" reaches parse
    // with its slash.
    const char16_t* end = cursor;
    while (*end && !is_blank(*end))
        ++end;
    std::u16string token(cursor, end);
    if (!token.empty() && token[0] == u'/')
        token[0] = u'-';
    if (token == u"-?") {
        std::u16string text = h->help();
        cl::trace_write_w(reply, text.empty() ? std::u16string(u"no help available.\n") : text);
        return true;
    }
    if (!h->parse(cursor, flags)) {
        cl::trace_write_w(reply, u"bad value.\n");
        return false;
    }
    // Prints from the variable, not from the typed text, so the answer shows what was really
    // stored, for example a log size limit that changed() raised to the ring size.
    cl::trace_write_w(reply, cl::format(u"%? = %?\n", name, h->print(flags)));
    return true;
}

// Splits args into options and words, then acts on the word count: none lists, one shows, two
// assign. With "rwin=65535 -save", name becomes "rwin", value points at the first 6, and the
// option sets save without counting as a word.
void var_set_command(const char16_t* args, cl::tracer* reply, var_table& table, stat_keeper* keeper)
{
    const bool global_table = keeper == nullptr;
    bool save = false;
    uint32_t flags = 0;
    std::u16string name;
    const char16_t* value = nullptr;
    int words = 0;

    const char16_t* p = skip_blanks(args);
    if (!*p) {
        var_list(table, reply, 0);
    } else {
        for (p = skip_blanks(p); *p; p = skip_blanks(p)) {
            if (*p == u'-') {
                const char16_t* end = p;
                while (*end && !is_blank(*end))
                    ++end;
                const std::u16string_view option(p, size_t(end - p));
                // Options match as whole words and may stand anywhere. In "x -5" the "-5" matches
                // none of them and becomes the value.
                const bool is_save = option == u"-save", is_hidden = option == u"-hidden", is_ip = option == u"-ip";
                if (is_save || is_hidden || is_ip) {
                    save |= is_save;
                    flags |= (is_hidden ? var_flag_hidden : 0) | (is_ip ? var_flag_ip : 0);
                    p = end;
                    continue;
                }
                // Not an option: a word, so that a value may be negative.
            }
            const char16_t* start = p;
            while (*p && !is_blank(*p) && *p != u'=')
                ++p;
            const std::u16string_view word(start, size_t(p - start));
            // Swallows the separators after a word, so "a=5", "a = 5" and "a 5" split alike.
            while (*p == u'=' || is_blank(*p))
                ++p;
            // The loop above has already stepped over the sign, so continuing still makes
            // progress.
            if (word.empty())
                continue;   // a lone "="
            if (++words == 1)
                name = word;
            else if (words == 2)
                value = start;   // the handler reads from here, past the word if it wants
        }
        if (words == 0) {
            var_list(table, reply, flags);
        } else if (words == 1) {
            var_show(table, name, reply, flags);
        } else if (words == 2) {
            // A failed assignment leaves before the save step, so neither the global value nor the
            // port's parameters are written.
            if (!var_assign(table, name, value, reply, flags))
                return;
        }
    }
    // One word with "-save" stores the current value without assigning. With a keeper the option
    // has no effect of its own, because the other branch saves regardless, after a listing or a
    // show too.
    if (save && global_table) {
        if (var_table_save(table, name))
            cl::trace_write_w(reply, u"value saved.\n");
    } else if (keeper) {
        stat_keeper_save(keeper, false);
    }
}
