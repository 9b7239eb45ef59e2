// timer_styles.h: the names of the clock's timer styles ("tsc" ... "tsc_raw")
// in a two-way table of names and numbers, texts with numbered placeholders,
// and the "timerstyle" command that shows the style in use and stores the
// one for the next start.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace cl {
class tracer;
class cached_ini;
}

// Names to numbers and back; lookups of absent entries give the defaults.
// Names compare as UTF-16 code units (case counts).
struct name_value_table {
    struct pair {
        const char16_t* name;   // null ends an array of pairs
        uint32_t value;
    };

    uint32_t default_value = 0;
    std::u16string default_name;
    std::map<std::u16string, uint32_t, std::less<>> by_name;
    std::map<uint32_t, std::u16string> by_value;

    // name -> value replaces; value -> name: the last name added wins.
    void add(std::u16string_view name, uint32_t value);
    void fill(const pair* pairs);
    uint32_t value_of(std::u16string_view name) const;
    std::u16string name_of(uint32_t value) const;
    bool has_name(std::u16string_view name) const { return by_name.find(name) != by_name.end(); }
    bool has_value(uint32_t value) const { return by_value.count(value) != 0; }
    // For each entry in increasing number order, the template with the name
    // as "%1" and the number in decimal as "%2", all concatenated.
    std::u16string list(std::u16string_view templ) const;
};

// A text with numbered placeholders ("%1", "%2" ...): each arg() fills the
// placeholders of the next number, wherever and however often they stand.
// Placeholders whose number is never reached, and a lone "%", stay as they are.
class positional_format {
public:
    explicit positional_format(std::u16string_view text) : text(text) {}
    positional_format& arg(std::u16string_view value);
    const std::u16string& str() const { return text; }

private:
    struct placeholder {
        uint32_t number;   // 0: a "%" without digits
        size_t position;
        size_t length;
    };
    void parse();

    uint32_t counter = 1;
    std::u16string text;
    std::deque<placeholder> placeholders;
};

// The style table is a static object of the driver (built with the other
// globals, freed at exit).
void timer_styles_construct();
void timer_styles_destroy();

// The style's name ("unknown" for other numbers) and number (0 for other
// names), and one line per style made from the template.
std::u16string timerstyle_name(uint32_t style);
uint32_t timerstyle_value(std::u16string_view name);
bool timerstyle_name_known(std::u16string_view name);
bool timerstyle_value_known(uint32_t style);
std::u16string timerstyle_list(std::u16string_view templ);

// "timerstyle" with the cursor behind the word: shows the style in use, or
// stores a new one (a name or a number) in the ini file's section under
// "timerstyle", then answers with the style of the next start.
void timerstyle_command(const char16_t* cursor, cl::tracer* reply, cl::cached_ini* ini, std::u16string_view section);
