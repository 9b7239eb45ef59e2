// slot_table.cpp: counting, publishing and the in-memory command words of a
// port's ten traffic slots.
#include "driver/analyze/slot_table.h"

#include <algorithm>
#include <set>

#include "common/ini/ini_file.h"
#include "common/text/convert.h"
#include "common/text/escape_text.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/control/shared_stat_info.h"

// Sorts traffic into ten slots and publishes a value per slot at each tick. Vectors map protocol
// and program ids to slot numbers, with -1 for unassigned, and each kind has one catch-all.
// slots_account adds packet lengths by these maps; slots_tick converts the sums and clears them.
// Ini values and command words share the same assign functions, and categories resolve through
// maps that slot_categories_refresh must have filled before. Slot numbers start at 1, so slot n
// lives at index n - 1. A slot's mode is an index into this array, so the order of names matters.
const char* const slot_mode_names[9] = {"tx",       "rx",         "max",        "total_tx",   "total_rx",
                                        "total_max", "nettalk_tx", "nettalk_rx", "nettalk_max"};

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// The result is a view into the caller's text, which must stay alive while it is used.
std::u16string_view skip_blanks(std::u16string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    return text;
}

// The first word after blanks; `text` moves past it.
std::u16string_view next_word(std::u16string_view& text)
{
    text = skip_blanks(text);
    size_t end = 0;
    while (end < text.size() && !is_blank(text[end]))
        ++end;
    std::u16string_view word = text.substr(0, end);
    // The blank that ended the word stays at the front of text, so code that uses the remainder as
    // a value skips blanks again. At the end of the input the word is empty, which the command
    // code reports as a bad option.
    text.remove_prefix(end);
    return word;
}

std::string narrow(std::u16string_view text) { return cl::to_multibyte(cl::cp_utf8, std::u16string(text)); }

void clear_slot(traffic_slot& slot)
{
    slot.name.clear();
    slot.sent = slot.received = 0;
    slot.mode = slot_mode_default;
}

// Releases what slot n holds and leaves the other slots alone; -1 marks an entry as unassigned.
void clear_protocols_of(slot_table& table, int n)
{
    for (int32_t& entry : table.protocol_slot)
        if (entry == n)
            entry = -1;
    if (table.protocol_catch_all == n)
        table.protocol_catch_all = -1;
}

void clear_programs_of(slot_table& table, int n)
{
    // Starts at the same id as assign_program_names, so the reserved ids below it are neither set
    // nor cleared here.
    for (size_t id = prog_first_free_id; id < table.program_slot.size(); ++id)
        if (table.program_slot[id] == n)
            table.program_slot[id] = -1;
    if (table.program_catch_all == n)
        table.program_catch_all = -1;
}

// The names of a colon-separated list, blanks around each removed, empty
// ones skipped.
std::vector<std::u16string> list_names(std::u16string_view list)
{
    std::vector<std::u16string> names;
    while (!list.empty()) {
        size_t colon = list.find(u':');
        std::u16string_view item = list.substr(0, colon);
        // The npos test is needed because npos + 1 wraps to 0: the list would start over and the
        // loop would not end. For "a: :b" the items are "a", a blank one that is dropped, and "b".
        list = colon == std::u16string_view::npos ? std::u16string_view() : list.substr(colon + 1);
        while (!item.empty() && is_blank(item.front()))
            item.remove_prefix(1);
        while (!item.empty() && is_blank(item.back()))
            item.remove_suffix(1);
        if (!item.empty())
            names.emplace_back(item);
    }
    return names;
}

// Layer-7 ids of protocol names, "*" marking the catch-all; stops at the
// first unknown name with its message (the names before it count).
bool protocol_ids(const std::vector<std::u16string>& names, std::vector<int>& ids, bool& catch_all,
                  std::string& error);

// Sets slot n for the ids (the vector grows to the table's 60 entries).
void assign_protocol_ids(slot_table& table, int n, const std::vector<int>& ids, bool catch_all)
{
    // The table may be empty after a reset; new entries start as -1, so they count as unassigned
    // until set.
    table.protocol_slot.resize(l7_protocol_count, -1);
    // An id has one slot, so assigning it here takes it away from the slot that had it before.
    for (int id : ids)
        if (id >= 0 && id < l7_protocol_count)
            table.protocol_slot[size_t(id)] = n;
    if (catch_all)
        table.protocol_catch_all = n;
}

// Looks the program names up (adding unknown ones) and sets slot n for them.
void assign_program_names(slot_table& table, int n, const std::vector<std::u16string>& names,
                          std::string& messages)
{
    std::vector<std::u16string> programs;
    for (const std::u16string& name : names) {
        if (name == u"*")
            table.program_catch_all = n;
        else
            programs.push_back(name);
    }
    // A list holding just "*" has no programs to look up and must leave the id table untouched.
    if (programs.empty())
        return;
    cl::string_trace sink(&messages);
    cl::tracer reply;
    // Routes the lookup's replies into the caller's messages. The sink is detached again after the
    // call, before both local objects are destroyed.
    cl::tracer_add(&reply, &sink);
    const prog_bit_set bits = prog_list_to_bits(programs, &reply, false);
    cl::tracer_remove(&reply, &sink);
    // The table grows but does not shrink here, since cutting it would lose the assignments of
    // higher ids.
    if (bits.size() > table.program_slot.size())
        table.program_slot.resize(bits.size(), -1);
    for (size_t id = prog_first_free_id; id < bits.size(); ++id)
        if (bits.test(uint32_t(id)))
            table.program_slot[id] = n;
}

// The category of a priority section entry: the value up to its first
// comma, trailing blanks removed.
std::u16string category_of(const std::u16string& value)
{
    std::u16string c = value.substr(0, value.find(u','));
    while (!c.empty() && is_blank(c.back()))
        c.pop_back();
    return c;
}

// A slot number 1..10 written in decimal digits, else 0.
int slot_number(std::u16string_view word)
{
    // The limit of two characters keeps the value small, so the sum below cannot overflow. "10"
    // gives 1 * 10 + 0 = 10 and "07" gives 7, while "0", "11" and "1x" give 0, which callers take
    // as no slot.
    if (word.empty() || word.size() > 2 || word[0] < u'0' || word[0] > u'9')
        return 0;
    int value = 0;
    for (char16_t c : word) {
        if (c < u'0' || c > u'9')
            return 0;
        value = value * 10 + (c - u'0');
    }
    return value >= 1 && value <= slot_count ? value : 0;
}

// Reports failure through the return value but keeps the ids found so far. slot_assign_protocols
// throws them away, while slot_assign_categories still applies them.
bool protocol_ids(const std::vector<std::u16string>& names, std::vector<int>& ids, bool& catch_all,
                  std::string& error)
{
    for (const std::u16string& item : names) {
        if (item == u"*") {
            catch_all = true;
            continue;
        }
        std::string name = narrow(item);
        std::vector<int> found = l7_ids_by_filter_name(name);
        if (found.empty()) {
            error = "l7-protocol '" + name + "' unrecognized\n";
            return false;
        }
        // One filter name can stand for several layer-7 ids, and all of them go to the slot.
        ids.insert(ids.end(), found.begin(), found.end());
    }
    return true;
}

std::string join(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += name + ":";
    // Drops the colon after the last name; the test avoids calling pop_back on an empty string.
    // The result has the form list_names reads back.
    if (!text.empty())
        text.pop_back();
    return text;
}

uint32_t larger_share(uint32_t a, uint32_t b) { return a > b ? a : b; }

}   // namespace

// Converts a byte count into a percentage of scale, rounded up and capped at 100. With 500000
// bytes in 1000000 us and a scale of 1000000, t is 50000000 and the share is 50. A single byte
// under the same conditions gives t = 100 and a share of 1 instead of 0.
uint32_t slot_share(uint32_t bytes, uint32_t scale, uint32_t interval_us)
{
    // A zero scale means no reference to measure against; it yields 0 and avoids a division by
    // zero.
    if (scale == 0)
        return 0;
    // The product is formed in 64 bits: the largest 32-bit byte count times 100000000 still fits.
    uint64_t t = uint64_t(bytes) * 100000000ull / (interval_us ? interval_us : 1);
    uint64_t share = (t + scale - 1) / scale;
    return share > 100 ? 100 : uint32_t(share);
}

// Copies the owner's pointers into the table, so what they point to must outlive its ticks. The
// reset is called without files, so a new table starts with no assignments.
void slot_table_create(slot_table& table, const slot_owner& owner, uint32_t now_us)
{
    table.owner = owner;
    for (traffic_slot& slot : table.slots)
        clear_slot(slot);
    slots_reset(table, now_us);
}

std::string slots_reset(slot_table& table, uint32_t now_us, const slot_files* files)
{
    table.protocol_slot.clear();
    table.program_slot.clear();
    table.protocol_catch_all = table.program_catch_all = -1;
    table.total_sent = table.total_received = 0;
    // The categories go with the assignments they made.
    table.category_slot.clear();
    // The category maps must be rebuilt before slots_read runs, because a categories value is
    // resolved to protocols and programs through them.
    if (files)
        slot_categories_refresh(table, *files);
    for (traffic_slot& slot : table.slots)
        clear_slot(slot);
    std::string messages;
    // The user file is read after the settings file, so its names and modes win. Protocol and
    // program lists from both files add up, except that a categories value in the user file first
    // releases what the slot got from the settings file. Either pointer may be null.
    if (files)
        for (cl::ini_file* ini : {files->settings, files->user})
            if (ini)
                for (int n = 1; n <= slot_count; ++n)
                    messages += slots_read(table, *ini, n);
    // The next tick measures its interval from here, in step with the sums cleared above.
    table.last_tick = now_us;
    return messages;
}

namespace {

std::u16string slot_key(const char16_t* word, int n)
{
    // The digits are ASCII, so widening them one at a time is enough: "name" and 3 give "name3".
    std::u16string key = word;
    for (char c : std::to_string(n))
        key += char16_t(c);
    return key;
}

}   // namespace

// A key that is absent leaves that part of the slot as it was. Bad values produce messages, and
// reading goes on with the next key. n must be within 1 to slot_count, as it is not checked here.
std::string slots_read(slot_table& table, cl::ini_file& ini, int n)
{
    traffic_slot& slot = table.slots[size_t(n - 1)];
    std::string messages;
    std::u16string value;
    if (ini.get_string(u"slots", slot_key(u"name", n), value))
        slot_set_name(slot, value);
    // Categories must come before protocols and programs: assigning them first clears everything
    // the slot holds and would wipe out the lists read below.
    if (ini.get_string(u"slots", slot_key(u"categories", n), value))
        slot_assign_categories(table, n, value, messages);
    if (ini.get_string(u"slots", slot_key(u"protocols", n), value)) {
        std::string error;
        // A list with an unknown name is dropped as a whole, leaving its message as the only
        // effect.
        if (!slot_assign_protocols(table, n, value, false, error))
            messages += error;
    }
    if (ini.get_string(u"slots", slot_key(u"programs", n), value))
        slot_assign_programs(table, n, value, false, messages);
    if (ini.get_string(u"slots", slot_key(u"mode", n), value)) {
        std::u16string word;
        if (!slot_set_mode(slot, value, word))
            messages += "unknown mode '" + narrow(word) + "'\n";
    }
    return messages;
}

// Writes the slot's current state in the keys slots_read looks for, including empty values, so
// that a cleared list replaces an older one. The protocol and program lists also contain what
// categories brought in.
void slots_write(const slot_table& table, cl::ini_file& ini, int n)
{
    const traffic_slot& slot = table.slots[size_t(n - 1)];
    ini.put_string(u"slots", slot_key(u"name", n), slot.name, true);
    ini.put_string(u"slots", slot_key(u"protocols", n), cl::to_wide(cl::cp_utf8, slot_protocols_text(table, n)), true);
    ini.put_string(u"slots", slot_key(u"categories", n), cl::to_wide(cl::cp_utf8, slot_categories_text(table, n)),
                   true);
    ini.put_string(u"slots", slot_key(u"programs", n), cl::to_wide(cl::cp_utf8, slot_programs_text(table, n)), true);
    ini.put_string(u"slots", slot_key(u"mode", n), cl::to_wide(cl::cp_utf8, slot_mode_name(slot)), true);
}

void slots_account(slot_table& table, bool received, uint32_t protocol_id, uint32_t program_id, uint32_t ip_len)
{
    int32_t slot = -1;
    // A packet counts for one slot at most, and the first match wins: protocol, program, protocol
    // catch-all, program catch-all. If its protocol belongs to slot 2 and its program to slot 3,
    // slot 2 gets the bytes. The size tests cover ids beyond the tables, which are empty after a
    // reset.
    if (protocol_id < table.protocol_slot.size() && table.protocol_slot[protocol_id] != -1)
        slot = table.protocol_slot[protocol_id];
    else if (program_id < table.program_slot.size() && table.program_slot[program_id] != -1)
        slot = table.program_slot[program_id];
    else if (table.protocol_catch_all != -1)
        slot = table.protocol_catch_all;
    else if (table.program_catch_all != -1)
        slot = table.program_catch_all;
    // Keeps -1 and out-of-range numbers away from the array. The totals below are counted even
    // when no slot matches.
    if (slot >= 1 && slot <= slot_count) {
        traffic_slot& s = table.slots[size_t(slot - 1)];
        (received ? s.received : s.sent) += ip_len;
    }
    (received ? table.total_received : table.total_sent) += ip_len;
}

void slots_tick(slot_table& table, uint32_t now_us)
{
    // Unsigned subtraction stays correct when the microsecond clock wraps: from 4294967000 to 200
    // it gives 496.
    uint32_t interval = now_us - table.last_tick;
    if (interval == 0)
        interval = 1;
    table.last_tick = now_us;
    table.tick_interval = interval;
    const slot_owner& o = table.owner;
    // A null pointer in the owner reads as 0, and a scale of 0 makes slot_share return 0.
    uint32_t rx_scale = o.rx_scale ? uint32_t(*o.rx_scale) : 0;
    uint32_t tx_scale = o.tx_scale ? uint32_t(*o.tx_scale) : 0;
    int32_t rx_speed = o.total_rx_speed ? *o.total_rx_speed : 0;
    int32_t tx_speed = o.total_tx_speed ? *o.total_tx_speed : 0;
    for (size_t i = 0; i < table.slots.size(); ++i) {
        traffic_slot& slot = table.slots[i];
        uint32_t value = 0;
        // A stored mode outside 0 to 8 is replaced by the default for this tick without being
        // changed in the slot. Mode 2, "max", has no case of its own and is handled by the default
        // branch.
        int32_t mode = slot.mode >= 0 && slot.mode <= 8 ? slot.mode : slot_mode_default;
        switch (mode) {
        case 0: value = slot_share(slot.sent, tx_scale, interval); break;
        case 1: value = slot_share(slot.received, rx_scale, interval); break;
        case 3: value = slot_share(table.total_sent, tx_scale, interval); break;
        case 4: value = slot_share(table.total_received, rx_scale, interval); break;
        case 5:
            value = larger_share(slot_share(table.total_received, rx_scale, interval),
                                 slot_share(table.total_sent, tx_scale, interval));
            break;
        // Modes 6 to 8 publish the owner's speed values unchanged, with no conversion to a
        // percentage.
        case 6: value = uint32_t(tx_speed); break;
        case 7: value = uint32_t(rx_speed); break;
        case 8: value = uint32_t(rx_speed > tx_speed ? rx_speed : tx_speed); break;
        default:
            value = larger_share(slot_share(slot.received, rx_scale, interval),
                                 slot_share(slot.sent, tx_scale, interval));
            break;
        }
        // Publishing is optional, but the slot's sums are cleared below either way, so they do not
        // pile up across intervals.
        if (o.slots) {
            o.slots[i].speed = value;
            // The terminator is written at index length, so the published name needs room for
            // slot_name_max + 1 characters.
            size_t length = std::min(slot.name.size(), slot_name_max);
            std::copy_n(slot.name.data(), length, o.slots[i].name);
            o.slots[i].name[length] = 0;
        }
        slot.sent = slot.received = 0;
    }
    // Cleared after the loop because several slots may use the totals within the same tick.
    table.total_sent = table.total_received = 0;
}

// Blanks inside and after the name are kept; anything beyond slot_name_max characters is cut off.
void slot_set_name(traffic_slot& slot, std::u16string_view text)
{
    text = skip_blanks(text);
    slot.name = std::u16string(text.substr(0, slot_name_max));
}

bool slot_set_mode(traffic_slot& slot, std::u16string_view text, std::u16string& word)
{
    std::u16string_view w = next_word(text);
    for (int i = 0; i < 9; ++i) {
        std::string_view name = slot_mode_names[i];
        // The size test must come first, since std::equal reads as many characters of name as w
        // has. The match is exact and case-sensitive. On failure the mode stays unchanged and word
        // tells the caller what was typed.
        if (w.size() == name.size() && std::equal(w.begin(), w.end(), name.begin())) {
            slot.mode = i;
            return true;
        }
    }
    word = std::u16string(w);
    return false;
}

std::string slot_mode_name(const traffic_slot& slot)
{
    // The clamp keeps the index within the nine names whatever value the slot holds.
    return slot_mode_names[std::clamp(slot.mode, 0, 8)];
}

bool slot_assign_protocols(slot_table& table, int n, std::u16string_view list, bool replace, std::string& error)
{
    std::vector<int> ids;
    bool catch_all = false;
    // All names are resolved before anything is cleared, so an unknown name leaves the table
    // exactly as it was. With replace false the new ids join those the slot already has.
    if (!protocol_ids(list_names(list), ids, catch_all, error))
        return false;
    if (replace)
        clear_protocols_of(table, n);
    assign_protocol_ids(table, n, ids, catch_all);
    return true;
}

void slot_assign_programs(slot_table& table, int n, std::u16string_view list, bool replace, std::string& messages)
{
    // Unlike the protocol variant this clears before the lookup, as the lookup has no failure
    // result that could stop the assignment.
    if (replace)
        clear_programs_of(table, n);
    assign_program_names(table, n, list_names(list), messages);
}

void slot_assign_categories(slot_table& table, int n, std::u16string_view list, std::string& messages)
{
    // Everything slot n holds is released first, including protocols and programs that were
    // assigned directly and both catch-alls.
    clear_protocols_of(table, n);
    clear_programs_of(table, n);
    std::erase_if(table.category_slot, [n](const auto& entry) { return entry.second == n; });
    for (const std::u16string& category : list_names(list)) {
        // Remembered even when no protocol or program belongs to the category, so the slot's
        // category text still lists it. A category has one slot, so it moves here from any other.
        table.category_slot[category] = n;
        if (auto it = table.protocols_by_category.find(category); it != table.protocols_by_category.end()) {
            std::vector<int> ids;
            bool catch_all = false;
            std::string error;
            // The result is not tested on purpose of the flow: ids found before an unknown name
            // are still assigned, and the message is passed on.
            protocol_ids(it->second, ids, catch_all, error);
            messages += error;
            assign_protocol_ids(table, n, ids, catch_all);
        }
        if (auto it = table.programs_by_category.find(category); it != table.programs_by_category.end())
            assign_program_names(table, n, it->second, messages);
    }
}

void slot_categories_refresh(slot_table& table, const slot_files& files)
{
    static const char16_t* const prefixes[] = {u"higher", u"high", u"normal", u"low", u"lowest"};
    // Binds each section suffix to the two maps it fills, so one loop serves programs and
    // protocols. The sections are named prefix plus suffix, such as "highprogs" or "lowprots".
    struct kind {
        const char16_t* suffix;
        std::map<std::u16string, std::u16string>& by_name;
        std::map<std::u16string, std::vector<std::u16string>>& by_category;
    };
    const kind kinds[] = {{u"progs", table.program_categories, table.programs_by_category},
                          {u"prots", table.protocol_categories, table.protocols_by_category}};
    for (const kind& k : kinds) {
        k.by_name.clear();
        k.by_category.clear();
        for (cl::ini_file* ini : {files.settings, files.user}) {
            if (!ini)
                continue;
            for (const char16_t* prefix : prefixes) {
                std::vector<std::u16string> keys, values;
                ini->get_keys_values(std::u16string(prefix) + k.suffix, keys, values);
                // A later entry overwrites an earlier one of the same name: the user file beats
                // the settings file, and within one file a later prefix beats an earlier one.
                for (size_t i = 0; i < keys.size(); ++i)
                    k.by_name[keys[i]] = category_of(values[i]);
            }
        }
        // Done after both files are merged, so a name appears under its final category alone. If
        // the settings put "mail" in "work" and the user file puts it in "home", it is listed
        // under "home".
        for (const auto& [name, category] : k.by_name)
            k.by_category[category].push_back(name);
    }
}

std::string slot_categories_text(const slot_table& table, int k)
{
    std::vector<std::string> list;
    for (const auto& [category, slot] : table.category_slot)
        if (slot == k)
            list.push_back(narrow(category));
    return join(list);
}

std::string slot_protocols_text(const slot_table& table, int k)
{
    // Several ids can share a filter name; the set shows it once and sorts the output.
    std::set<std::string> names;
    for (size_t id = 0; id < table.protocol_slot.size(); ++id)
        if (table.protocol_slot[id] == k)
            names.insert(l7_filter_name(int(id)));
    std::vector<std::string> list(names.begin(), names.end());
    // With k = -1, as the "unused" command passes it, this adds "*" when no slot holds the
    // catch-all.
    if (table.protocol_catch_all == k)
        list.push_back("*");
    return join(list);
}

std::string slot_programs_text(const slot_table& table, int k)
{
    std::vector<std::string> list;
    for (size_t id = 4; id < table.program_slot.size(); ++id)
        if (table.program_slot[id] == k)
            list.push_back(narrow(cl::program_name_text(program_name_by_id(uint32_t(id)))));
    if (table.program_catch_all == k)
        list.push_back("*");
    return join(list);
}

std::string slot_print(const slot_table& table, int n)
{
    const traffic_slot& slot = table.slots[size_t(n - 1)];
    return "slot " + std::to_string(n) + " (" + narrow(slot.name) + "):\n" + "  mode:       " +
           slot_mode_name(slot) + "\n" + "  categories: " + slot_categories_text(table, n) + "\n" + "  protocols:  " + slot_protocols_text(table, n) +
           "\n" + "  programs:   " + slot_programs_text(table, n) + "\n" + "\n";
}

// Runs one command line and returns the reply as text. Words that are not table-wide commands are
// taken as a slot number followed by a verb and an option. set and add change the table first and
// then store the result in the user file, if there is one.
std::string slot_table_command(slot_table& table, std::u16string_view args, uint32_t now_us,
                               const slot_files& files)
{
    std::u16string_view rest = args;
    std::u16string_view first = next_word(rest);
    if (first == u"unused") {
        std::u16string_view second = next_word(rest);
        // -1 is the mark of an unassigned entry, so the slot text functions double as the list of
        // unused names.
        if (second == u"protocols")
            return slot_protocols_text(table, -1) + "\n";
        if (second == u"programs")
            return slot_programs_text(table, -1) + "\n";
        return "bad slot option '" + narrow(second) + "'\n";
    }
    if (first == u"show") {
        std::string reply;
        for (int n = 1; n <= slot_count; ++n)
            reply += slot_print(table, n);
        return reply;
    }
    if (first == u"save") {
        if (files.user) {
            files.user->has_section_fresh(u"slots");   // the freshness check before writing
            for (int n = 1; n <= slot_count; ++n)
                slots_write(table, *files.user, n);
        }
        return "all slot settings saved.\n";
    }
    if (first == u"reload") {
        // Passing the files makes the reset read the settings again; any messages from that come
        // before the confirmation.
        std::string messages = slots_reset(table, now_us, &files);
        return messages + "all slot settings reloaded.\n";
    }
    if (first == u"reset" || first == u"clear") {
        slots_reset(table, now_us);
        return "all slot settings reset to default.\n";
    }
    int n = slot_number(first);
    if (n == 0)
        return "bad slot number or bad command '" + narrow(first) + "'\n";
    std::u16string_view verb = next_word(rest);
    if (verb == u"show")
        return slot_print(table, n);
    if (verb != u"get" && verb != u"set" && verb != u"add")
        return "bad slot command '" + narrow(verb) + "'\n";
    bool change = verb != u"get";
    std::u16string_view option = next_word(rest);
    traffic_slot& slot = table.slots[size_t(n - 1)];
    // Stores the value the table ended up with, not the words typed. Adding one protocol to a slot
    // with two therefore writes all three names.
    auto put = [&](const char16_t* word, const std::string& value) {
        if (change && files.user)
            files.user->put_string(u"slots", slot_key(word, n), cl::to_wide(cl::cp_utf8, value), true);
    };
    if (option == u"name") {
        // Takes the whole remainder instead of one word, so a name may contain blanks.
        if (change)
            slot_set_name(slot, rest);
        put(u"name", narrow(slot.name));
        return narrow(slot.name) + "\n";
    }
    if (option == u"mode") {
        std::u16string word;
        // Returns before put, so an unknown mode changes neither the slot nor the user file.
        if (change && !slot_set_mode(slot, rest, word))
            return "unknown mode '" + narrow(word) + "'\n";
        put(u"mode", slot_mode_name(slot));
        return slot_mode_name(slot) + "\n";
    }
    if (option == u"protocols" || option == u"prots") {
        std::string error;
        if (change)
            slot_assign_protocols(table, n, skip_blanks(rest), verb == u"set", error);
        // Reached after a rejected list as well; the slot is unchanged then, and the reply shows
        // the error followed by the list still in force.
        put(u"protocols", slot_protocols_text(table, n));
        return error + slot_protocols_text(table, n) + "\n";
    }
    if (option == u"categories" || option == u"cats") {
        std::string messages;
        // Rebuilds the category maps before the assignment below resolves its names through them.
        slot_categories_refresh(table, files);
        if (change)
            slot_assign_categories(table, n, skip_blanks(rest), messages);
        put(u"categories", slot_categories_text(table, n));
        return messages + slot_categories_text(table, n) + "\n";
    }
    if (option == u"programs" || option == u"progs") {
        std::string messages;
        if (change)
            slot_assign_programs(table, n, skip_blanks(rest), verb == u"set", messages);
        put(u"programs", slot_programs_text(table, n));
        return messages + slot_programs_text(table, n) + "\n";
    }
    return "bad slot option '" + narrow(option) + "'\n";
}

const char* slot_help()
{
    // The slot range and the mode names are typed out here, so they have to be kept in step with
    // slot_count and slot_mode_names by hand.
    return "\nslot      display or change traffic slot settings; <n> is the slot number 1-10\n"
           "   <n> show\n"
           "   <n> get/set name <name>\n"
           "   <n> get/set/add categories <colon-separated list of category names>\n"
           "   <n> get/set/add protocols <colon-separated list of protocol names>\n"
           "   <n> get/set/add programs <colon-separated list of program names>\n"
           "   <n> get/set mode   get/set the traffic counting mode.  available modes are:\n"
           "      tx, rx, max, total_tx, total_rx, total_max, nettalk_tx, nettalk_rx, nettalk_max\n"
           "      'max' modes display rx or tx, whichever is faster in percent\n"
           "      'total' modes display all traffic, ignoring protocol/program settings\n"
           "   unused protocols  display protocols that have not been assigned to a slot\n"
           "   unused programs   display program names that have not been assigned to a slot\n"
           "   save    save all slot settings to user.ini\n"
           "   reload  load all slot settings from user.ini\n"
           "   reset   reset all slot settings to default\n"
           "   show    show all settings for all slots\n";
}
