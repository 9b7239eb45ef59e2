// prioritize.cpp: the prioritize command of a class set.
#include "driver/classify/rules/prioritize.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/format/tformat.h"
#include "common/table/token.h"
#include "driver/control/global_settings.h"

namespace {

// Splits the command text into words, builds a match entry from them, and moves the matching live
// connections into the named class or restores them. The entry is then kept in the set's
// temp_prios list, unless the class word asks for a restore. An entry is identified by its
// description, so repeating a command with another class replaces the earlier entry. The list is
// bounded: a new entry beyond the limit pushes out the one unused for longest. Listing and
// clearing touch only this list and no connection.
constexpr const char* usage =
    "usage:\n   prioritize tcp <local> <remote> <class>\n   prioritize udp <local> <remote> <class>\n"
    "   prioritize prot <protocol> <class>\n   prioritize prog <program> <class>\n"
    "   prioritize pair <program> <protocol> <class>\n   prioritize show\n   prioritize clear\n\n"
    "   <local>, <remote>, <protocol> and <program> may contain\n"
    "   '?' and '*' wildcards and even []-ranges.\n   to restore the old setting use a <class> name of 'none'.\n\n"
    "examples:\n"
    "   prioritize tcp 192.168.1.10:4662 *:80 default\n"
    "   prioritize tcp [2001:db8::10]:*\n"
    "      [2001:db8::2]:443 high\n"
    "   prioritize udp 192.168.1.10:* *:53 high\n"
    "   prioritize prot *BULK low\n"
    "   prioritize prog update.exe none\n"
    "   prioritize pair browser.exe HTTP_* none\n";

// Completes the stem "entr": 1 gives "entry", while 0 and 2 give "entries".
const char* entries_word(size_t n) { return n == 1 ? "y" : "ies"; }

uint32_t entry_limit()
{
    const global_settings* g = the_global_settings();
    // Without a settings object the limit is 100 entries.
    return g ? g->temp_prios_max : 100;
}

std::vector<std::u16string> words(const char16_t* text)
{
    std::vector<std::u16string> out;
    const char16_t* cur = text;
    std::u16string word;
    // Runs of delimiters give empty tokens, which are no words.
    while (cl::next_token(cur, u" \t\v\f\r\n", cl::token_quotes_group | cl::token_strip_quotes, word))
        if (!word.empty())
            out.push_back(word);
    return out;
}

std::unique_ptr<con_match> make_entry(const std::vector<std::u16string>& w)
{
    // The caller must pass at least one word. The counts include the kind and the class, so "tcp",
    // two endpoints and a class make 4; a wrong count or an unknown kind gives null, which the
    // caller answers with the usage text.
    const std::u16string& kind = w[0];
    if (kind == u"tcp" && w.size() == 4)
        return std::make_unique<tcp_adr_match>(w[1], w[2]);
    if (kind == u"udp" && w.size() == 4)
        return std::make_unique<udp_adr_match>(w[1], w[2]);
    if (kind == u"prot" && w.size() == 3)
        return std::make_unique<prot_match>(w[1]);
    if (kind == u"prog" && w.size() == 3)
        return std::make_unique<prog_match>(w[1]);
    if (kind == u"pair" && w.size() == 4)
        return std::make_unique<pair_match>(w[1], w[2]);
    return nullptr;
}

// Changes the matching live connections; their number.
uint32_t change_connections(limit_set& set, const con_match& entry, bool tcp, bool udp, traffic_class* cls)
{
    port_analysis* port = set.port.analysis;
    // With no analysis attached there is nothing to change, but the command goes on and still
    // keeps its entry for later connections.
    if (!port)
        return 0;
    uint32_t count = 0;
    auto change = [&](xcb_base& con) {
        // A null class is the request to restore.
        if (cls)
            con_set_temp_class(con, cls);
        else
            con_restore_class(con);
        ++count;
    };
    if (tcp)
        port_for_each_tcp(*port, [&](tcp_con& c) {
            // Connections without a class yet are left out and not counted. TCP ones must also be
            // in the open state, a test that UDP has no counterpart for here.
            if (c.cls && c.state == tcp_state_open && entry.matches(c))
                change(c);
        });
    if (udp)
        port_for_each_udp(*port, [&](udp_con& c) {
            if (c.cls && entry.matches(c))
                change(c);
        });
    return count;
}

}  // namespace

void prioritize_command(limit_set& set, const char16_t* text, cl::tracer* out)
{
    const std::vector<std::u16string> w = words(text);
    if (w.empty()) {
        cl::trace_write(out, usage);
        return;
    }
    if (w[0] == u"show" && w.size() == 1) {
        std::u16string list;
        for (const std::unique_ptr<con_match>& e : set.temp_prios)
            list += e->description + u" " + e->class_name + u"\n";
        cl::trace_write_w(out, list);
        cl::trace_format(out, "%? entr%?\n", set.temp_prios.size(), entries_word(set.temp_prios.size()));
        return;
    }
    if (w[0] == u"clear" && w.size() == 1) {
        const size_t n = set.temp_prios.size();
        // Connections already moved keep their class, as only the stored entries go.
        set.temp_prios.clear();
        cl::trace_format(out, "%? entr%? removed\n", n, entries_word(n));
        return;
    }
    std::unique_ptr<con_match> entry = make_entry(w);
    if (!entry) {
        cl::trace_write(out, usage);
        return;
    }
    const std::u16string& class_word = w.back();
    // The word is tested before the class lookup, so a class named "none" cannot be chosen with
    // this command.
    const bool restore = class_word == u"none";
    traffic_class* cls = nullptr;
    if (!restore) {
        cls = limit_set_find_class(set, class_word);
        if (!cls) {
            cl::trace_format(out, "class name2 '%?' not found\n", class_word);
            // Leaving here means an unknown class changes neither the connections nor the list.
            return;
        }
        entry->class_name = class_word;
    }
    const bool is_tcp = w[0] == u"tcp", is_udp = w[0] == u"udp";
    // Each flag excludes the other protocol: "tcp" gives true and false, "udp" false and true, and
    // "prot", "prog" and "pair" give true twice, so both tables are walked.
    const uint32_t changed = change_connections(set, *entry, !is_udp, !is_tcp, cls);
    cl::trace_format(out, "%? priority on %? connection%?\n", restore ? "restored" : "changed", changed,
                     changed == 1 ? "" : "s");
    const size_t before = set.temp_prios.size();
    // The old entry has to go before the new one is added, because the comparison still reads
    // entry, which is null once it has been moved into the list.
    std::erase_if(set.temp_prios, [&](const std::unique_ptr<con_match>& e) { return e->description == entry->description; });
    const size_t removed = before - set.temp_prios.size();
    if (restore) {
        cl::trace_format(out, "%? entr%? removed, %? entr%? total\n", removed, entries_word(removed),
                         set.temp_prios.size(), entries_word(set.temp_prios.size()));
        return;
    }
    set.temp_prios.push_back(std::move(entry));
    std::string reply = removed ? "1 entry modified" : "1 entry added";
    // A replaced entry does not lengthen the list, so only an addition can push one out. With a
    // limit of 100 the 101st entry does so. The second size test keeps a lone new entry even when
    // the limit is 0.
    if (!removed && set.temp_prios.size() > entry_limit() && set.temp_prios.size() > 1) {
        // The least recently used other entry (the first among equal times).
        auto oldest = set.temp_prios.begin();
        // The loop stops short of the last element, which is the entry just added, so that one is
        // never chosen for removal.
        for (auto it = set.temp_prios.begin(); it + 1 != set.temp_prios.end(); ++it)
            if ((*it)->last_use < (*oldest)->last_use)
                oldest = it;
        set.temp_prios.erase(oldest);
        reply += ", 1 old entry removed";
    }
    cl::trace_format(out, "%?, %? entr%? total\n", reply, set.temp_prios.size(), entries_word(set.temp_prios.size()));
}
