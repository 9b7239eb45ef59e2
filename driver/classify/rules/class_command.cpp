// class_command.cpp: the option language of the class statement: reading
// it, the built-in class guards, creating, changing, ordering and deleting
// classes; and the command words of a class set.
#include "driver/classify/rules/class_command.h"

#include <algorithm>
#include <string_view>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/table/token.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"
#include "common/text/scan_value.h"
#include "driver/classify/rules/class_set_ini.h"
#include "driver/classify/rules/class_stats.h"
#include "driver/classify/rules/filter_command.h"
#include "driver/classify/rules/prioritize.h"
#include "driver/control/command_text.h"

namespace {
// An option with a value: given, and its value.
template <typename T>
struct opt {
    // Presence is kept apart from the value because zero is a real argument: "-dscp 0" must store
    // 0, while a statement without -dscp must leave the class's DSCP as it was.
    bool given = false;
    T value{};
    void set(T v)
    {
        given = true;
        value = v;
    }
};

// none means that no -delay option was given, which differs from a zero delay: "-delay 0" yields
// millis with 0 and overwrites the old setting.
enum class delay_kind : uint8_t { none, automatic, copy, millis };

// Collects a whole class statement before any class is touched, so an error halfway through the
// text leaves the set unchanged. read_option fills it and store copies the given parts into the
// class.
struct statement {
    bool have_name = false;
    std::u16string name;
    opt<int32_t> prio, dscp, tos, vlan_prio, vlan_id, weight;
    opt<int32_t> speed;                 // bytes/s or speed_unlimited
    // Set in every branch that sets speed, with -1 for a speed that is no percentage, so store can
    // copy both under speed.given alone.
    opt<int32_t> speed_percent;
    opt<int32_t> fallback;
    delay_kind delay = delay_kind::none;
    uint64_t delay_us = 0;
    std::u16string delay_copy;
    bool clear = false;
    bool remove = false;

    // Tells a statement that changes something from one that only names a class. The fallback
    // needs no test here, as it is read only behind a -speed value, which marks speed as given.
    bool value_given() const
    {
        return prio.given || dscp.given || tos.given || vlan_prio.given || vlan_id.given || weight.given ||
               speed.given || delay != delay_kind::none;
    }
};

// The keyword at the start of the argument ("none", "inf", "auto", "copy").
bool begins_with(const char16_t*& cur, std::u16string_view word)
{
    // Only the beginning is compared, since more text may follow directly, as in "inf,5". substr
    // clamps at the terminator, so a shorter argument simply does not match.
    if (std::u16string_view(cur).substr(0, word.size()) != word)
        return false;
    cur += word.size();
    return true;
}

// The message quotes the characters the value scanner consumed.
void bad_value(cl::tracer* out, const char* what, const char16_t* start, const char16_t* end)
{
    // The quoted text is the range between the two cursors, so callers must keep the start of the
    // argument before they let a reader move the cursor.
    const std::u16string_view v(start, size_t(end - start));
    cl::trace_write(out, cl::format("bad value '%.*?' for %?", int(v.size()), v, what));
}

// A signed integer within [lo, hi]; the cursor moves over what was read.
bool read_int(const char16_t*& cur, int64_t lo, int64_t hi, int64_t& out)
{
    bool overflow = false;
    int64_t v = 0;
    // The cursor may have moved even when this fails, which the error messages use to quote the
    // bad text. The result is written only on success.
    if (!cl::parse_int_w(cur, v, 10, overflow) || overflow || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// "none" (-1) or an integer 0..hi.
bool read_none_or(const char16_t*& cur, int64_t hi, int32_t& out)
{
    // The keyword is tried before the number. -1 lies outside the accepted range 0..hi, so it can
    // stand for "none" without hiding a valid value.
    if (begins_with(cur, u"none")) {
        out = -1;
        return true;
    }
    int64_t v;
    if (!read_int(cur, 0, hi, v))
        return false;
    out = int32_t(v);
    return true;
}

// Reads one option and its argument; false after an error message.
bool read_option(statement& s, std::u16string_view word, const char16_t*& cur, cl::tracer* out)
{
    const char16_t* start = cur;
    int64_t v = 0;
    int32_t w = 0;
    if (word == u"-prio") {
        // Any 32-bit value, signed or unsigned, but the pattern of "ninf".
        if (!read_int(cur, -int64_t(0x7fffffff), int64_t(0xffffffff), v) || uint32_t(v) == 0x80000000u) {
            bad_value(out, "-prio option.\n", start, cur);
            return false;
        }
        // The 32-bit pattern is kept, so 4294967295 is stored as -1. The pattern 0x80000000 can
        // come only from 2147483648 here, as the lower bound already shuts out -2147483648.
        s.prio.set(int32_t(uint32_t(v)));
    } else if (word == u"-dscp" || word == u"-tos") {
        const bool dscp = word == u"-dscp";
        if (!read_none_or(cur, dscp ? 63 : 255, w)) {
            bad_value(out, dscp ? "-dscp option.\n" : "-tos option.\n", start, cur);
            return false;
        }
        // Setting one clears the other; "none" clears both.
        (dscp ? s.dscp : s.tos).set(w);
        (dscp ? s.tos : s.dscp).set(-1);
    } else if (word == u"-vlan-prio") {
        if (!read_none_or(cur, 7, w)) {
            bad_value(out, "-vlan-prio option.\n", start, cur);
            return false;
        }
        s.vlan_prio.set(w);
    } else if (word == u"-vlan-id") {
        if (!read_none_or(cur, 4095, w)) {
            bad_value(out, "-vlan-id option.\n", start, cur);
            return false;
        }
        s.vlan_id.set(w);
    } else if (word == u"-weight") {
        if (!read_int(cur, 1, 100000, v)) {
            bad_value(out, "-weight option.\n", start, cur);
            return false;
        }
        s.weight.set(int32_t(v));
    } else if (word == u"-delay") {
        if (begins_with(cur, u"auto")) {
            s.delay = delay_kind::automatic;
        } else if (begins_with(cur, u"copy")) {
            cl::skip_class(cur, cl::cc_space);
            const char16_t* name_start = cur;
            std::u16string name;
            class_name_read(cur, name);
            // Only the syntax of the name is checked. The class is looked up later by
            // limit_set_link_delay_copies, so a settings line may name a class that a later line
            // creates.
            if (name.empty()) {
                const std::u16string_view n(name_start, size_t(cur - name_start));
                cl::basic_tformat(out, "bad class name2 '%.*?' for -delay copy option.\n").add(int(n.size()), n);
                return false;
            }
            s.delay = delay_kind::copy;
            s.delay_copy = name;
        } else {
            if (!read_int(cur, 0, 10000, v)) {
                bad_value(out, "-delay option.\n", start, cur);
                return false;
            }
            s.delay = delay_kind::millis;
            // The argument is in milliseconds and the class keeps microseconds: 50 becomes 50000.
            s.delay_us = uint64_t(v) * 1000;
        }
    } else if (word == u"-speed") {
        if (begins_with(cur, u"inf")) {
            s.speed.set(speed_unlimited);
            s.speed_percent.set(-1);
        } else {
            uint32_t n = 0;
            bool overflow = false;
            const char16_t* after = cl::scan_value(cur, "%#k?", n, false, overflow);
            // An unmoved cursor means that no number was found. This has to be noted before the
            // cursor is advanced, because the check for "%" comes first and both branches need the
            // answer.
            const bool read = after != cur;
            cur = after;
            if (*cur == u'%') {
                ++cur;
                if (!read || overflow || n < 1 || n > 100) {
                    const std::u16string_view t(start, size_t(cur - start));
                    cl::basic_tformat(out, "bad percentage value '%.*?' for -speed option.\n").add(int(t.size()), t);
                    return false;
                }
                // A percentage is kept as such with a speed of 0: "50%" gives speed_percent 50 and
                // speed 0, while "1000" gives speed 1000 and speed_percent -1.
                s.speed_percent.set(int32_t(n));
                s.speed.set(0);
            } else {
                if (!read || overflow || n < 1 || n > 0x7ffffffe) {
                    bad_value(out, "-speed option.\n", start, cur);
                    return false;
                }
                s.speed.set(int32_t(n));
                s.speed_percent.set(-1);
            }
        }
        // An optional fallback priority follows any form of the speed without a space, so "50%,3"
        // sets the percentage to 50 and the fallback to 3. Without the comma the fallback stays
        // not given and store leaves the class's own.
        if (*cur == u',') {
            ++cur;
            const char16_t* fb = cur;
            if (std::u16string_view(cur).substr(0, 4) == u"ninf") {
                cur += 4;
                s.fallback.set(prio_ninf);
            } else if (read_int(cur, INT32_MIN, 0x7ffffffe, v)) {
                s.fallback.set(int32_t(v));
            } else {
                const std::u16string_view t(fb, size_t(cur - fb));
                cl::basic_tformat(out, "bad value '%.*?' for fallback prio.\n").add(int(t.size()), t);
                return false;
            }
        }
    } else if (word == u"-clear") {
        s.clear = true;
    } else if (word == u"-D") {
        s.remove = true;
    } else {
        cl::trace_format(out, "unrecognized option '%?'.\n", word);
        return false;
    }
    return true;
}

// For ordering: a class without a speed and without an explicit fallback
// counts its own priority.
int32_t order_fallback(const traffic_class& c)
{
    if (c.speed == speed_unlimited && c.fallback_prio == fallback_not_given)
        return c.prio;
    return effective_fallback(c);
}

// Puts a class into the list at its place in the order. The class must not be in the list already,
// so a caller that changes one takes it out first.
void insert_class(limit_set& set, traffic_class* cls)
{
    auto& list = set.classes;
    auto at = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
        const traffic_class& c = **it;
        // A limit set ignores priorities and puts the class before the first built-in one. Other
        // sets sort by falling priority, then by falling fallback. As only a strictly smaller
        // entry stops the search, a class of priority 3 added to 5, 3, 1 with equal fallbacks
        // lands after the existing 3.
        if (set.is_limit ? c.is_builtin
                         : (c.prio < cls->prio || (c.prio == cls->prio && order_fallback(c) < order_fallback(*cls)))) {
            at = it;
            break;
        }
    }
    list.insert(at, cls);
}

// Collects all matching lines first and writes them as one message; when nothing matches, nothing
// is written.
void print_matching(limit_set& set, std::u16string_view pattern, cl::tracer* out)
{
    std::u16string text;
    for (const traffic_class* c : set.classes)
        if (class_name_matches(pattern, c->name))
            text += class_line(set, *c);
    if (!text.empty())
        cl::trace_write_w(out, text);
}

// Copies only what the statement gave, so the same code fills a new class, which otherwise keeps
// its defaults, and changes an existing one without disturbing its other settings.
void store(traffic_class& cls, const statement& s)
{
    if (s.prio.given)
        cls.prio = s.prio.value;
    if (s.speed.given) {
        cls.speed = s.speed.value;
        cls.speed_percent = s.speed_percent.value;
    }
    if (s.fallback.given)
        cls.fallback_prio = s.fallback.value;
    if (s.dscp.given)
        cls.dscp = s.dscp.value;
    if (s.tos.given)
        cls.tos = s.tos.value;
    if (s.vlan_prio.given)
        cls.vlan_prio = s.vlan_prio.value;
    if (s.vlan_id.given)
        cls.vlan_id = s.vlan_id.value;
    if (s.weight.given)
        cls.weight = s.weight.value;
    // The three forms of delay exclude each other, so each case resets what the other two use. A
    // copied delay stays 0 until limit_set_link_delay_copies finds the source class and takes over
    // its value.
    switch (s.delay) {
    case delay_kind::automatic:
        cls.delay_auto = true;
        cls.delay = 0;
        cls.delay_copy_name.clear();
        break;
    case delay_kind::copy:
        cls.delay_copy_name = s.delay_copy;
        cls.delay_auto = false;
        cls.delay = 0;
        break;
    case delay_kind::millis:
        cls.delay = s.delay_us;
        cls.delay_auto = false;
        cls.delay_copy_name.clear();
        break;
    case delay_kind::none: break;
    }
    // Has to come after all the assignments above, as it works on the class's settings as they now
    // stand.
    traffic_class_update_flags(cls);
}

// Removes every reference to the class before freeing it. The name as typed is passed separately
// because the target may be null and because the last message is written after the class object is
// gone.
void delete_class(limit_set& set, traffic_class* target, const std::u16string& typed, cl::tracer* out)
{
    if (!target) {
        cl::trace_format(out, "class '%?' not found.\n", typed);
        return;
    }
    if (target->is_builtin) {
        cl::trace_format(out, "you cannot remove the build-in class '%?'.\n", typed);
        return;
    }
    const size_t before = set.filters.size();
    // A filter goes when it sends packets to this class, but also when one of its rules merely
    // refers to it; either would be left with a pointer to a freed object.
    std::erase_if(set.filters, [&](const traffic_filter& f) {
        if (f.cls == target)
            return true;
        for (const auto& rule : f.rule_objects())
            if (rule->uses_class(target))
                return true;
        return false;
    });
    const size_t removed = before - set.filters.size();
    if (removed) {
        cl::trace_format(out, "%? filter%? deleted that pointed to class '%?'\n", removed, removed == 1 ? "" : "s",
                         typed);
        // The filter lists are built from set.filters, so they are rebuilt as soon as entries have
        // been erased, and the shortened section is then saved.
        limit_set_build_filter_lists(set);
        limit_set_save_filters(set, out);
    }
    // Connections hold plain pointers to their current and saved class, so they have to let go of
    // this one before it is deleted.
    cons_forget_class(set.port.analysis, target);
    std::erase(set.classes, target);
    uint32_t packets = 0;
    // The queue is emptied while the class still exists, and its bytes are taken off the set's
    // total; otherwise the total would go on counting packets that are gone.
    const uint32_t bytes = class_queue_drop_all(*target, &packets);
    set.queued_bytes -= int32_t(bytes);
    delete target;
    cl::trace_format(out, "class '%?' deleted, %? packet%? thrown away.\n", typed, packets, packets == 1 ? "" : "s");
    limit_set_save_classes(set, out);
}

constexpr const char* class_help =
    "\nclass     add a new traffic class or change settings on an existing one\n"
    "   -speed <x>      sets the speed to <x>.  use 'inf' to specify infinite speed\n"
    "   -prio <x>       sets the priority to <x>\n"
    "   -dscp <x>       set DSCP value of packets to <x>.  use 'none' to not set.\n"
    "   -tos <x>        set TOS value of packets to <x>.  use 'none' to not set.\n"
    "                   -tos and -dscp must not be both set.\n"
    "   -vlan-prio <x>  set VLAN priority of packets to <x>.  use 'none' to not set.\n"
    "   -vlan-id <x>    set VLAN ID of packets to <x>.  use 'none' to not set.\n"
    "   -clear          clears the stats\n"
    "   -delay <x>      set the class delay to <x> msec.\n"
    "   -delay auto     set the class automatically depending on ping time.\n"
    "   -delay copy <c>   set the class to that of class <c>.\n"
    "   -D              remove class, purge contents\n"
    "cstat     print all classes with stats.  accepts a wildcard like '*' or 'f*'\n"
    "   -clear          clear stats afterwards.\n"
    "filter    show/add/modify filters.  -print prints filters after the operation\n"
    "   <no option>     show all filters\n"
    "   -A <f>          append filter <f> at the end\n"
    "   -D <num>        delete filter at position <num>\n"
    "   -I <num> <f>    insert filter <f> at position <num>\n"
    "   -R <num> <f>    replace filter at position <num> with filter <f>\n"
    "   -M <old> <new>  move filter from position <old> to <new>\n"
    "fstat     show all filter statistics (-clear to clear after display)\n"
    "classes   show list of classes and their stats\n"
    "prio      change class of connections, use \"prio -?\" for help\n";
constexpr const char* limit_help_tail = "fwstat    show firewall filter statistics (-clear to clear after display)\n";
}  // namespace

// Works in two stages: the loop reads all options and the name in any order, then the checks below
// decide between showing, resetting, deleting, changing and creating. Any error returns before the
// class is altered. Callers run limit_set_link_delay_copies afterwards, since delay links are not
// resolved here.
void class_options_parse(limit_set& set, const char16_t* text, cl::tracer* out, bool interactive)
{
    statement s;
    // Kept apart from the statement because read_option marks both TOS and DSCP as given whenever
    // either is written, so the given marks cannot show that the user wrote both.
    bool tos_written = false, dscp_written = false;
    traffic_class* target = nullptr;
    const char16_t* cur = text;
    for (;;) {
        cl::skip_class(cur, cl::cc_space);
        if (!*cur)
            break;
        if (*cur == u'-') {
            const char16_t* start = cur;
            cl::skip_to_char_class(cur, cl::cc_space);
            const std::u16string_view word(start, size_t(cur - start));
            cl::skip_class(cur, cl::cc_space);
            dscp_written = dscp_written || word == u"-dscp";
            tos_written = tos_written || word == u"-tos";
            if (!read_option(s, word, cur, out))
                return;
            continue;
        }
        std::u16string name;
        class_name_read(cur, name);
        if (s.have_name) {
            cl::trace_write(out, "class name2 already provided.\n");
            return;
        }
        s.have_name = true;
        s.name = name;
        // Stays null for an unknown name, which later means "create" for a change and "not found"
        // for a delete.
        target = limit_set_find_class(set, name);
    }
    if (!interactive)
        s.remove = false;   // "-D" in the settings file is ignored
    // With no value to set, the command shows the matching classes, and the name may be a wildcard
    // pattern. The loader does nothing in this case, so a "class=" line holding a bare name
    // creates no class.
    if (!s.value_given() && !s.remove) {
        if (interactive)
            print_matching(set, s.name, out);
        return;
    }
    if (!s.have_name) {
        cl::trace_write(out, "you need to specify a class name2.\n");
        return;
    }
    if (tos_written && dscp_written) {
        cl::trace_write(out, "you can not use TOS and DSCP at the same time.\n");
        return;
    }
    // No setting of the set's drop class can be changed. With -clear its counters are reset and
    // the other options of the statement are ignored.
    if (target == &set.drop) {
        if (s.clear)
            traffic_class_reset_counters(*target);
        else
            cl::trace_format(out, "you cannot change the build-in class '%?'.\n", s.name);
        return;
    }
    // Other built-in classes refuse only a speed or a priority; "-dscp 10" alone passes this check
    // and is stored. A delete passes it too and is refused in delete_class.
    if (target && target->is_builtin && (s.speed.given || s.prio.given)) {
        if (s.clear)
            traffic_class_reset_counters(*target);
        else
            cl::trace_format(out, "you cannot change this setting for the build-in class '%?'.\n", s.name);
        return;
    }
    if (s.remove) {
        delete_class(set, target, s.name, out);
        return;
    }
    traffic_class* cls = target;
    if (!cls) {
        // A new class needs a priority where the list is ordered by it. A limit set does not order
        // by priority, so there it may be left out.
        if (!set.is_limit && !s.prio.given) {
            cl::trace_write(out, "you need to specify a -prio value.\n");
            return;
        }
        cls = new traffic_class;
        cls->name = s.name;
    } else {
        // Only the pointer leaves the list and the object lives on, so filters and connections
        // that point to it stay valid. It is inserted again below, as a new priority or fallback
        // may move it.
        std::erase(set.classes, cls);
    }
    store(*cls, s);
    insert_class(set, cls);
    if (s.clear)
        traffic_class_reset_counters(*cls);
    // The loader stops here: saving after each line would write the section back from a set that
    // is only partly loaded.
    if (!interactive)
        return;
    cl::trace_format(out, "class '%?' %?.\n", s.name, target ? "changed" : "created");
    limit_set_save_classes(set, out);
    print_matching(set, s.name, out);
}

// Takes the first word as the subcommand and hands the rest of the line to its handler. Sets that
// are not limit sets pass on an empty line or an unknown word, while a limit set answers both with
// a hint.
bool limit_command(limit_set& set, const char16_t* text, cl::tracer* out)
{
    const char16_t* cur = text;
    const std::u16string_view word = command_word(cur);
    if (word.empty()) {
        if (!set.is_limit)
            return passed_on;
        cl::trace_write(out, "use 'kez limit help' for a list of available subcommands.\n");
        return answered;
    }
    if (word == u"class") {
        class_options_parse(set, cur, out, true);
        // Needed after every class statement: a delete can leave another class's delay_source
        // pointing to the freed class, and a changed delay has to be copied again, since the
        // copying class holds its own value.
        limit_set_link_delay_copies(set);
        return answered;
    }
    if (word == u"fstat" || word == u"fwstat") {
        filter_stats_command(set, cur, out, word == u"fwstat");
        return answered;
    }
    if (word == u"cstat") {
        class_stats_command(set, cur, out);
        return answered;
    }
    if (word == u"classes") {
        class_stats_table(set, out);
        return answered;
    }
    if (word == u"filter") {
        limit_filter_command(set, cur, out);
        return answered;
    }
    if (word == u"prio" || word == u"prioritize" || word == u"prioritise") {
        prioritize_command(set, cur, out);
        return answered;
    }
    // Reported as passed on although text was printed, so that the next handler is asked for the
    // same word as well.
    if (word == u"help") {
        cl::trace_write(out, set.is_limit ? std::string(class_help) + limit_help_tail : std::string(class_help));
        return passed_on;
    }
    if (!set.is_limit)
        return passed_on;
    cl::trace_write(out, "unhandled subcommand.  use 'kez limit help' for a help screen.\n");
    return answered;
}
