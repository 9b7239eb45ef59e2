// temp_prio.cpp: the temporary priority entries and their application to a
// connection.
#include "driver/classify/rules/temp_prio.h"

#include "common/format/format.h"
#include "common/text/convert.h"
#include "common/text/wildcard.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/control/driver_clock.h"

namespace {

// Builds temporary priority entries from command patterns and applies them to connections. The
// constructors keep the patterns, with address and protocol text narrowed to multibyte and program
// text left as UTF-16, and compose a printable description. temp_prio_apply then asks the entries
// in list order and lets the first match decide. Matching is by case-insensitive wildcard against
// endpoint, program or protocol text.
std::string narrow(std::u16string_view text) { return cl::to_multibyte(std::u16string(text)); }

bool pattern_matches(const std::string& pattern, const std::string& text)
{
    return cl::wildcard_match_nocase(pattern, text, true) == cl::wildcard_matched;
}

bool pattern_matches_w(const std::u16string& pattern, const std::u16string& text)
{
    return cl::wildcard_match_nocase_w(pattern, text, true) == cl::wildcard_matched;
}

bool program_matches(const std::u16string& pattern, const xcb_base& con)
{
    return pattern_matches_w(pattern, program_name_by_id(con.program));
}

bool protocol_matches(const std::string& pattern, const xcb_base& con)
{
    // Only the low seven bits of l7 select the name, so 0x85 looks up 5; a null name matches no
    // pattern, not even "*".
    const char* name = l7_display_name(con.l7 & 0x7F);
    return name && pattern_matches(pattern, name);
}

}  // namespace

std::string escape_open_brackets(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '[')
            out += '\\';
        out += c;
    }
    return out;
}

adr_match::adr_match(const char16_t* kind, std::u16string_view local, std::u16string_view remote)
    : local_pattern(escape_open_brackets(narrow(local))), remote_pattern(escape_open_brackets(narrow(remote)))
{
    // The description is made from the escaped patterns, so a typed [::1]:80 is listed as
    // \[::1]:80.
    description = kind + cl::to_wide(local_pattern) + u" " + cl::to_wide(remote_pattern);
}

bool adr_match::endpoints_match(const xcb_base& con) const
{
    return pattern_matches(local_pattern, endpoint_text(con.local, con.local_port)) &&
           pattern_matches(remote_pattern, endpoint_text(con.remote, con.remote_port));
}

prog_match::prog_match(std::u16string_view pattern) : pattern(pattern) { description = u"prog " + this->pattern; }

bool prog_match::matches(const xcb_base& con) const { return program_matches(pattern, con); }

prot_match::prot_match(std::u16string_view pattern) : pattern(narrow(pattern))
{
    // Here pattern is the parameter, which hides the narrowed member, so the description keeps the
    // UTF-16 text as typed.
    description = u"prot " + std::u16string(pattern);
}

bool prot_match::matches(const xcb_base& con) const { return protocol_matches(pattern, con); }

pair_match::pair_match(std::u16string_view program, std::u16string_view protocol)
    : program(program), protocol(narrow(protocol))
{
    description = u"pair " + this->program + u" " + std::u16string(protocol);
}

bool pair_match::matches(const xcb_base& con) const
{
    return program_matches(program, con) && protocol_matches(protocol, con);
}

void temp_prio_apply(limit_set& set, xcb_base& con)
{
    for (const std::unique_ptr<con_match>& entry : set.temp_prios) {
        if (!entry->matches(con))
            continue;
        // The name is looked up at the moment of the match. If it finds no class the connection
        // stays as it is, yet the entry still counts as used and ends the search.
        if (traffic_class* cls = limit_set_find_class(set, entry->class_name))
            con_set_temp_class(con, cls);
        entry->last_use = global_driver_clock.seconds.load();
        return;
    }
}
