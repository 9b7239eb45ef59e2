// ini_line.h: the grammar of one ini line (section header, key line, comment,
// other line) shared by the file on disk, the cache and the write-back merge.
#pragma once

#include <string>
#include <string_view>

namespace cl {

// The text without blanks (TAB, LF, VT, FF, CR, space) at either end; no copy.
std::u16string_view trimmed_view(std::u16string_view text);

// A line (leading blanks already removed) that begins with '[': the name runs
// to the first ']' or the end of the line and is trimmed; text after the ']'
// is ignored. False, and name untouched, for any other line.
bool parse_section_header(std::u16string_view line, std::u16string& name);

// A key line: not a comment, holds '=', and the text before the first '='
// is not empty once trimmed. Key and value are trimmed and every blank inside
// them becomes a space. False (outputs untouched) for any other line.
bool split_ini_line(std::u16string_view line, std::u16string& key, std::u16string& value);

// The same split of a stored key=value line, without trimming or replacing.
bool split_key_value(std::u16string_view line, std::u16string& key, std::u16string& value);

// A line as the cache and the section readers keep it: a comment unchanged,
// a key line rebuilt as key=value, any other line without trailing blanks.
std::u16string normalized_ini_line(std::u16string_view line);

inline bool is_ini_comment(std::u16string_view line) { return !line.empty() && line[0] == u';'; }

// A section name, key, value or stored line that can be written: it holds no
// CR, LF or NUL, which would end its line early, so that the rest would be
// read back as lines (and sections) of their own.
bool ini_text_writable(std::u16string_view text);

// What every writer takes: what the reader reads back as the same section,
// key and value. Names are trimmed by the reader and by every lookup alike,
// so blanks at their ends make no difference; each also passes
// ini_text_writable and holds no half of a surrogate pair alone.
// A section name holds no ']', where its header would end.
bool ini_section_writable(std::u16string_view name);
// A key is not empty once trimmed, holds no '=' (its line would split
// there) and no blank but the space (the reader makes every blank a space),
// and does not begin with ';' (a comment), '[' (a header) or U+FEFF (which
// the reader drops at the start of a line).
bool ini_key_writable(std::u16string_view key);
// A value holds no line break or NUL and no half of a pair alone. It is
// written as given; the reader reads it without blanks at either end and
// with every other blank a space, which callers rely on (an option list
// that starts with a blank), so those are no reason to refuse it.
bool ini_value_writable(std::u16string_view value);
// A line of a replaced section is not read as a section header, also once
// blanks and U+FEFF at its start are gone.
bool ini_line_writable(std::u16string_view line);
// A file without a byte-order mark is read and written in the ANSI code
// page: every character must be one the code page holds, or it would be
// written as '?'.
bool ini_ansi_writable(std::u16string_view text);

// A name made safe for a section or key: NULs removed, trimmed, runs of
// spaces reduced to one (other blanks stay), '[' and ']' become '(' and ')'.
std::u16string collapse_spaces_w(std::u16string_view text);

}  // namespace cl
