// filter_lines_fuzz.cpp: random filter lines, each in a buffer of exactly
// its length and terminator (so a read past the end is seen), read by the
// filter parser, by the filter command (-A, -I, -R) and by the list and name
// readers alone. A line taken must have a condition, a class of its set and
// its own text; the set must keep pointing at its own classes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/trace/string_trace.h"
#include "driver/classify/rules/class_command.h"
#include "driver/classify/rules/filter_line.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/classify/rules/list_args.h"

namespace {

bool holds(limit_set& set, const traffic_class* cls)
{
    for (const traffic_class* c : set.classes)
        if (c == cls)
            return true;
    return false;
}

// The text in a heap block of exactly its length and a NUL.
std::unique_ptr<char16_t[]> exact(const std::u16string& text)
{
    auto p = std::make_unique<char16_t[]>(text.size() + 1);
    std::copy(text.begin(), text.end(), p.get());
    p[text.size()] = 0;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    stat_info info{};
    info.is_routed = 1;
    limit_set set;
    limit_set_create(set, limit_set_port{&info, nullptr, nullptr}, 0, "regular", u"classes", u"filters");
    std::string text;
    cl::string_trace sink(&text);
    cl::tracer out;
    cl::tracer_add(&out, &sink);
    class_options_parse(set, u"web -prio 5", &out, false);
    class_options_parse(set, u"\"a b\" -prio 1", &out, false);

    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        // Byte 0 picks the reader; the rest, widened byte by byte, is the line.
        const uint8_t how = data[start];
        std::u16string line;
        for (size_t i = start + 1; i < end; ++i)
            line += char16_t(data[i] == 0xFF ? 0x263A : data[i]);
        switch (how % 4) {
        case 0: {
            auto buffer = exact(line);
            traffic_filter f;
            bool print = false;
            if (filter_parse(set, buffer.get(), &out, f, print)) {
                if (f.rule_objects().empty() || !holds(set, f.cls))
                    std::abort();
                // The line as the parser sees it: up to its first NUL.
                const std::u16string seen = line.substr(0, line.find(u'\0'));
                const size_t first = seen.find_first_not_of(u" \t\n\v\f\r");
                if (first == std::u16string::npos || f.text != seen.substr(first))
                    std::abort();
            }
            break;
        }
        case 1: {
            static const char16_t* const ops[] = {u"filter -A ", u"filter -I 0 ", u"filter -R 0 ", u"filter -M 0 "};
            auto buffer = exact(ops[(how >> 2) % 4] + line);
            limit_command(set, buffer.get(), &out);
            break;
        }
        case 2: {
            auto buffer = exact(line);
            const char16_t* cur = buffer.get();
            std::vector<u32_range> ranges;
            parse_list_arg(&out, cur, ranges);
            if (cur < buffer.get() || cur > buffer.get() + line.size())
                std::abort();
            for (size_t i = 1; i < ranges.size(); ++i)
                if (uint64_t(ranges[i - 1].upper) + 1 >= ranges[i].lower)
                    std::abort();   // merged lists neither overlap nor touch
            break;
        }
        default: {
            auto buffer = exact(line);
            const char16_t* cur = buffer.get();
            std::set<std::string> names;
            parse_name_list(cur, names, how & 4, &out);
            if (cur < buffer.get() || cur > buffer.get() + line.size())
                std::abort();
            break;
        }
        }
        for (const traffic_filter& f : set.filters)
            if (!holds(set, f.cls))
                std::abort();
        if (text.size() > 1 << 16)
            text.clear();
        start = end + 1;
    }
    cl::tracer_remove(&out, &sink);
    return 0;
}
