// list_args.h: the shared readers of list arguments: the negation mark, port
// range lists with "@file/section" references, name sets, and layer-7
// protocol names as a bit set over the protocol table.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/classify/rules/rule_connection.h"
#include "driver/classify/rules/rule_header.h"

namespace cl {
class tracer;
}

// Bits of the protocol table, and the one for "*" where any is allowed.
inline constexpr uint32_t l7_bits = 60;
inline constexpr uint32_t l7_any_bit = 60;

// Skips blanks; a "!" is consumed (blanks behind it skipped too) and gives true.
bool filter_negation_token(const char16_t*& cursor);

// A reference ("@" already read) may name settings.ini sections, user.ini
// or a plain file name of the program-data folder; anything else is refused
// with a message to out.
bool list_reference_allowed(std::u16string_view reference, cl::tracer* out);

// One item of comma-separated ranges, appended; "invalid port range '%?'.\n"
// on failure.
bool parse_port_range_item(cl::tracer* out, const char16_t*& cursor, std::vector<u32_range>& ranges);
// A port range list with references; the result sorted and merged (also
// after a failure, which gives false).
bool parse_list_arg(cl::tracer* out, const char16_t*& cursor, std::vector<u32_range>& ranges);
// Sorts by lower then upper bound and joins overlapping or touching ranges.
void merge_ranges(std::vector<u32_range>& ranges);

// Names separated by ":" (the wide form also ",", and a blank or tab ends
// it) into the set, with references in the wide form. False only when a
// reference was refused (its message written to out).
bool parse_name_list(const char16_t*& cursor, std::set<std::string>& names, bool wide_form, cl::tracer* out);

// Sets the bits of every protocol row whose filter name equals the name (any
// ASCII case); "*" sets the any bit where allowed; else writes
// "l7-protocol '%s' unrecognized\n" and gives false.
bool l7_prot_name_to_bits(cl::tracer* out, id_bits& bits, std::string_view name, bool allow_any);
bool l7_prot_set_to_bits(cl::tracer* out, id_bits& bits, const std::set<std::string>& names, bool allow_any);
bool l7_prot_list_to_bits(cl::tracer* out, id_bits& bits, const std::vector<std::string>& names, bool allow_any);
