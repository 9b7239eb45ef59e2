// iplist_files.cpp: reading the lists of an ini file's [iplist] section from
// their files, and the home network ranges of [homenet].
#include "driver/classify/lists/iplist_files.h"

#include "common/file/file_stream.h"
#include "common/format/tformat.h"
#include "common/ini/ini_cache.h"
#include "common/ini/ini_file.h"
#include "common/strutil/path.h"
#include "common/sysinfo/system_facts.h"

namespace {
bool is_white(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Trimmed, with the white space left inside turned into blanks.
std::u16string tidy(std::u16string_view text)
{
    // For text that is all white space, first runs up to last and the result is empty.
    size_t first = 0, last = text.size();
    while (first < last && is_white(text[first]))
        ++first;
    while (last > first && is_white(text[last - 1]))
        --last;
    // Inner white space is replaced one for one, not collapsed: two tabs become two blanks.
    std::u16string out(text.substr(first, last - first));
    for (char16_t& c : out)
        if (is_white(c))
            c = u' ';
    return out;
}

// Anything beyond ASCII becomes "?", which no address contains. A plain cast would cut U+0131 down
// to the digit "1".
std::string narrow_ascii(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text)
        out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}
}  // namespace

bool iplist_line_split(std::u16string_view line, std::u16string& name, std::u16string& file_name)
{
    if (!line.empty() && line[0] == u';')
        return false;
    // The first "=" splits the line, so a file name may contain more of them: "a = b=c.txt" gives
    // "a" and "b=c.txt".
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos)
        return false;
    name = tidy(line.substr(0, eq));
    file_name = tidy(line.substr(eq + 1));
    // Both outputs may have been overwritten even when the result is false.
    return !name.empty() && !file_name.empty();
}

void iplist_read_files(cl::tracer* reply, cl::ini_file& ini, iplist_map& lists, std::u16string_view data_dir)
{
    std::vector<std::u16string> lines;
    ini.get_section_fresh(u"iplist", lines, 0);
    for (const std::u16string& line : lines) {
        std::u16string name, file_name;
        if (!iplist_line_split(line, name, file_name))
            continue;
        // The list is created before its file is opened, so a name whose file fails still yields
        // an empty list. A name that occurs again, here or in a later call with the same map, adds
        // to the same list.
        std::unique_ptr<iplist>& list = lists[name];
        if (!list)
            list = std::make_unique<iplist>();
        // The two parts are joined as they are, so data_dir has to end with its own separator.
        std::u16string path = cl::is_relative_path(file_name) ? std::u16string(data_dir) + file_name : file_name;
        cl::trace_format(reply, "reading file '%?' for list '%?'...\n", path, name);
        cl::file_stream file;
        // A failed open costs only this line; the error text goes to the reply and the remaining
        // lines are still read.
        if (!file.open(path, cl::open_read | cl::open_sequential, cl::share_read)) {
            std::u16string text;
            cl::nt_status_text(text, file.last_error, {});
            if (const char16_t* description = cl::nt_status_description(file.last_error))
                text += std::u16string(description) + u"\n";
            cl::trace_write_w(reply, text);
            continue;
        }
        // The ranges are stored unsorted; the caller has to optimise each list once all its files
        // are in.
        iplist_load_file(reply, file, list->ranges.v4, list->ranges.v6);
    }
}

void homenet_section_read(cl::ini_file& ini, std::u16string_view section, std::vector<ipv4_range>& v4,
                          std::vector<ipv6_range>& v6)
{
    std::vector<std::u16string> lines;
    ini.get_section_fresh(section, lines, cl::ini_other_lines);
    for (const std::u16string& line : lines) {
        ipv4_range r4;
        ipv6_range r6;
        // Only the eMule form is tried, so a line with a description in front is skipped. The
        // results are unsorted until homenet_ranges::install optimises them.
        range_family found = iplist_parse_emule_line(narrow_ascii(line), r4, r6);
        if (found == range_family::v4 && r4.start <= r4.end)
            v4.push_back(r4);
        else if (found == range_family::v6 && r6.start <= r6.end)
            v6.push_back(r6);
    }
}
