// filter_args.h: the argument parsers of the filter conditions. Each is
// called with the cursor behind its keyword, skips blanks, takes one more
// "!" that toggles the negation, reads its argument and appends one
// condition to the filter, or writes its message and sets the error flag.
#pragma once

#include <string_view>

#include "driver/classify/rules/limit_set.h"

using filter_arg_parser = void (*)(limit_set& set, cl::tracer* out, traffic_filter& filter, const char16_t*& cursor,
                                   bool negate, bool& error);

// The parser of a keyword that takes an argument, or null.
filter_arg_parser find_filter_arg_parser(std::u16string_view keyword);

// The common frame: blanks, an optional "!", blanks; gives the negation of
// the rule and leaves the cursor at the start of the argument.
bool filter_arg_begin(const char16_t*& cursor, bool negate);
// Appends the rule with its negation flag.
void filter_arg_add(traffic_filter& filter, std::unique_ptr<rule_base> rule, bool negate);
// Failure: the message with the text from the argument start to the end of
// the line ("%?"), or with the characters consumed as precision ("%.*?").
void filter_arg_fail(cl::tracer* out, const char* message, const char16_t* start, bool& error);
void filter_arg_fail_n(cl::tracer* out, const char* message, const char16_t* start, const char16_t* cursor, bool& error);

// The numeric members and the list and name members, by keyword.
filter_arg_parser find_numeric_arg_parser(std::u16string_view keyword);
filter_arg_parser find_list_arg_parser(std::u16string_view keyword);
