// ini_lines.h: the passes over the lines of an ini file that the disk class
// and the cache make: reading a value, a section or the section names,
// rewriting with one change, loading into sections, and merging a cache's
// changes into the file. Each reads through a line source and writes through
// a line sink, so the same pass serves every file encoding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini/ini_cache.h"

namespace cl {

// The next line without its end; false at the end of the file.
using ini_line_source = std::function<bool(std::u16string& line)>;
// Writes one line and its CR LF; false when not all of it was written.
using ini_line_sink = std::function<bool(std::u16string_view line)>;

// Reads of the file on disk. Names are trimmed and compared without regard
// to ASCII case; the first matching line or section wins.
bool ini_scan_value(const ini_line_source& read, std::u16string_view section, std::u16string_view key,
                    std::u16string& value);
// The lines of the first section of that name (key lines normalised, other
// lines as the flags ini_comment_lines and ini_other_lines ask); lines is
// emptied first. False when the section is missing.
bool ini_scan_section(const ini_line_source& read, std::u16string_view section, std::vector<std::u16string>& lines,
                      uint32_t what);
// The trimmed name of every header, duplicates included.
void ini_scan_section_names(const ini_line_source& read, std::vector<std::u16string>& names);

// One change of the file on disk, copied line by line into the sink. The
// section and key are matched as above and written as the caller gave them.
// has_bom: the file has a byte-order mark, so a non-empty first line gets an
// empty line before it. The result is true when every write succeeded.
enum class ini_rewrite_op : uint8_t { put_string, delete_key, set_section, delete_section };
struct ini_rewrite {
    ini_rewrite_op op = ini_rewrite_op::put_string;
    std::u16string_view section;
    std::u16string_view key;
    std::u16string_view value;
    const std::vector<std::u16string>* lines = nullptr;   // set_section
};
bool ini_rewrite_lines(const ini_line_source& read, const ini_line_sink& write, const ini_rewrite& change,
                       bool has_bom);

// The load of a cache: sections in file order with their normalised lines;
// blank lines are skipped and a section name seen before drops the lines of
// its later occurrences.
void ini_load_lines(const ini_line_source& read, std::vector<ini_loaded_section>& out);

// The write-back's merge of the file with the snapshot of changed sections
// (take_snapshot). utf8: the file is UTF-8, whose first line must be empty.
// The result is true when every write succeeded.
bool ini_merge_lines(const ini_line_source& read, const ini_line_sink& write, ini_section_list& snapshot, bool utf8);

}  // namespace cl
