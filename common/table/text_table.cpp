// text_table.cpp: filling and formatting text tables.
#include "common/table/text_table.h"

#include <algorithm>

#include "common/text/convert.h"
#include "common/text/int_text.h"

namespace cl {

// Collects cells into rows and lays them out as aligned text in two passes: one measures the
// columns, the other writes the cells. A row is opened lazily: new_row only marks it pending, and
// the next set_cell, which the other cell setters end up in, appends it. Alignment and spacing are
// kept per column, apart from the cells, so they can be set before or after the cells, up to the
// call of format.
void text_table::new_row()
{
    if (row_pending) rows.emplace_back();
    row_pending = true;
}

void text_table::set_cell(uint32_t column, std::u16string_view text)
{
    // row_pending starts true and is cleared only here, after a row is appended, so rows.back()
    // below has a row to return.
    if (row_pending) {
        rows.emplace_back();
        row_pending = false;
    }
    std::vector<std::u16string>& row = rows.back();
    // Rows only grow, and skipped columns become empty cells. The column is taken literally here;
    // current_column is resolved only for set_align and set_width.
    if (row.size() < size_t(column) + 1) row.resize(size_t(column) + 1);
    row[column].assign(text);
}

void text_table::set_cell_str(uint32_t column, const std::string& text) { set_cell(column, to_wide(text)); }

void text_table::set_cell_int(uint32_t column, uint32_t value) { set_cell(column, to_wstring_uint(value)); }

void text_table::set_cell_wcstr(uint32_t column, const char16_t* text)
{
    // A view must not be built from a null pointer, so null becomes an empty view.
    set_cell(column, text ? std::u16string_view(text) : std::u16string_view());
}

void text_table::set_cell_char(uint32_t column, char16_t c) { set_cell(column, std::u16string_view(&c, 1)); }

void text_table::add_cell(std::u16string_view text)
{
    set_cell(row_pending ? 0 : uint32_t(rows.back().size()), text);
}

void text_table::add_cell_str(const std::string& text) { add_cell(to_wide(text)); }

uint32_t text_table::resolve(uint32_t column) const
{
    if (column != current_column) return column;
    if (row_pending || rows.empty() || rows.back().empty()) return 0;
    // The last cell written, not the next one: after two add_cell calls on a new row this is 1.
    return uint32_t(rows.back().size() - 1);
}

void text_table::set_align(uint32_t column, char code)
{
    column = resolve(column);
    if (alignment.size() < size_t(column) + 1) alignment.resize(size_t(column) + 1, 'd');
    alignment[column] = code;
}

void text_table::set_width(uint32_t column, int32_t blanks)
{
    column = resolve(column);
    if (spacing.size() < size_t(column) + 1) spacing.resize(size_t(column) + 1, -1);
    spacing[column] = blanks;
}

std::u16string text_table::format()
{
    std::vector<size_t> width;
    for (const auto& row : rows) {
        if (row.size() > width.size()) width.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    // The second pass indexes both vectors by column, so they must cover the widest row.
    if (spacing.size() < width.size()) spacing.resize(width.size(), -1);
    if (alignment.size() < width.size()) alignment.resize(width.size(), 'd');

    std::u16string out;
    for (const auto& row : rows) {
        out += row_prefix;
        uint64_t pending = 0;   // blanks owed; never written at a row's end
        for (size_t i = 0; i < row.size(); ++i) {
            const std::u16string& cell = row[i];
            if (cell.empty()) {
                // An empty cell only owes its width, so empty cells at a row's end leave no
                // blanks.
                pending += width[i];
            } else {
                const char align = alignment[i] == 'd' ? default_alignment : alignment[i];
                if (align == 'r') {
                    // Cannot go below zero, as width is the column's maximum. With 2 blanks owed
                    // and width 4, "7" gets 2 + 4 - 1 = 5 blanks before it.
                    out.append(size_t(pending + width[i] - cell.size()), u' ');
                    out += cell;
                    pending = 0;
                } else {
                    out.append(size_t(pending), u' ');
                    out += cell;
                    pending = width[i] - cell.size();
                }
            }
            // Negative spacing takes the default as it stands now; 0 adds no gap.
            pending += spacing[i] < 0 ? default_spacing : uint64_t(spacing[i]);
        }
        out += row_terminator;
    }
    return out;
}

std::string text_table::format_ansi() { return to_multibyte(format()); }

std::u16string wstring_blanks_to_slashes(std::u16string_view text, bool replace)
{
    std::u16string out(text);
    if (replace) std::replace(out.begin(), out.end(), u' ', u'/');
    return out;
}

}  // namespace cl
