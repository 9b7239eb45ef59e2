// filter_args.cpp: the frame shared by the argument parsers of the filter
// conditions and the look-up of a keyword's parser.
#include "driver/classify/rules/filter_args.h"

#include "common/format/tformat.h"
#include "common/text/char_class.h"
#include "driver/classify/rules/list_args.h"

// Picks the parser for a condition keyword, asking the numeric table before the list table, and
// supplies the steps those parsers share: reading the negation, appending the finished rule and
// reporting a failure.
filter_arg_parser find_filter_arg_parser(std::u16string_view keyword)
{
    if (filter_arg_parser p = find_numeric_arg_parser(keyword))
        return p;
    return find_list_arg_parser(keyword);
}

bool filter_arg_begin(const char16_t*& cursor, bool negate)
{
    // An inner "!" flips the outer one, so two of them cancel out.
    return filter_negation_token(cursor) ? !negate : negate;
}

void filter_arg_add(traffic_filter& filter, std::unique_ptr<rule_base> rule, bool negate)
{
    rule->neg = negate ? 1 : 0;
    filter.add(std::move(rule));
}

void filter_arg_fail(cl::tracer* out, const char* message, const char16_t* start, bool& error)
{
    cl::trace_format(out, message, std::u16string_view(start));
    error = true;
}

void filter_arg_fail_n(cl::tracer* out, const char* message, const char16_t* start, const char16_t* cursor, bool& error)
{
    // The count of consumed characters comes first because "%.*?" takes its precision before the
    // text.
    cl::basic_tformat(out, message).add(int(cursor - start), std::u16string_view(start));
    error = true;
}
