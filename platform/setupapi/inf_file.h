// inf_file.h: the INF files of device and driver packages as the setup
// functions read them: sections of lines, each line an optional key and its
// comma-separated fields, with quotes, comments and %strings% substituted
// from the [Strings] section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace win {

struct inf_line {
    std::u16string key;                  // empty for a line without "="
    std::vector<std::u16string> fields;  // field 1 onwards
    bool has_key = false;
};

struct inf_section {
    std::u16string name;
    std::vector<inf_line> lines;
};

class inf_file {
public:
    // Parses the whole text; false with the 1-based line of the first fault
    // (an unclosed section name or quote, a line outside any section).
    bool parse(std::u16string_view text, uint32_t& error_line);
    // Sections compare without regard to ASCII case; null when absent.
    const inf_section* section(std::u16string_view name) const;
    // Field n of a line the SetupAPI way: 0 is the key, 1 the first value;
    // false past the last field.
    static bool field(const inf_line& line, uint32_t index, std::u16string& out);
    // The first line of the section with the key (any line when empty).
    const inf_line* find_line(std::u16string_view section_name, std::u16string_view key) const;
    // The value of field 1 of the keyed line, or empty.
    std::u16string value(std::u16string_view section_name, std::u16string_view key) const;

    std::vector<inf_section> sections;
};

// A file's text: UTF-16 with its byte-order mark, UTF-8 with or without
// one, else ANSI; false when the file cannot be read or is larger than
// max_size bytes.
bool inf_read_text(std::u16string_view win_path, std::u16string& text, uint32_t& error, uint64_t max_size = 4 << 20);

bool same_text_nocase(std::u16string_view a, std::u16string_view b);

}  // namespace win
