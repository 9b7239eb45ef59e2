// text_table.h: command replies and console listings laid out as aligned
// columns: rows of wide-text cells, per-column alignment and the blanks that
// follow each column, formatted once into one text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cl {

class text_table {
public:
    // A column argument that means the current column: 0 while a row is
    // pending, else the last cell of the current row.
    static constexpr uint32_t current_column = 0xFFFFFFFFu;

    // Ends the current row; the next cell opens a new one. Called while a row
    // is already pending, it first appends an empty row.
    void new_row();
    void set_cell(uint32_t column, std::u16string_view text);
    void set_cell_str(uint32_t column, const std::string& text);   // ANSI
    void set_cell_int(uint32_t column, uint32_t value);
    void set_cell_wcstr(uint32_t column, const char16_t* text);     // null: empty
    void set_cell_char(uint32_t column, char16_t c);
    // The next column of the current row (column 0 of a pending row).
    void add_cell(std::u16string_view text);
    void add_cell_str(const std::string& text);   // ANSI
    // 'r' right, 'd' the table default, anything else left.
    void set_align(uint32_t column, char code);
    // Blanks after the column; -1 means the table default.
    void set_width(uint32_t column, int32_t spacing);

    std::u16string format();
    std::string format_ansi();   // format() in the ANSI code page

    std::vector<std::vector<std::u16string>> rows;
    std::vector<int32_t> spacing;
    std::vector<char> alignment;
    std::u16string row_prefix;
    std::u16string row_terminator = u"\n";
    uint64_t default_spacing = 1;
    char default_alignment = 'l';
    bool row_pending = true;

private:
    uint32_t resolve(uint32_t column) const;
};

// A copy of the text with every blank turned into '/' when replace is set, so
// that a name stays one word in a blank-separated column.
std::u16string wstring_blanks_to_slashes(std::u16string_view text, bool replace);

}  // namespace cl
