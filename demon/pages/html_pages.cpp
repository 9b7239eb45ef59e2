// html_pages.cpp: templates to pages, line by line through buffered text
// files.
#include "demon/pages/html_pages.h"

#include "common/file/file_hnd.h"
#include "common/file/files.h"
#include "common/file/uni_file.h"
#include "common/format/tformat.h"
#include "common/strutil/path.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"
#include "demon/system/text_helpers.h"
#include "platform/win32/sync/win_error.h"

namespace demon {
namespace {

// Turns the templates of the pub folder into pages by putting texts from the language engine in
// place of markers. The start-up check collects the reasons to convert, runs the conversion over
// the listed templates and then stores the version and language it compares with next time. Each
// page is written by its own call, which reads a line, replaces its markers and writes it out. The
// settings come in through one structure that these functions only read, though the ini file
// behind its pointer is changed.
constexpr std::u16string_view marker = u"#ml_";
constexpr int64_t empty_page_size = 4;   // a page of this size or less holds nothing

// This decides where a key ends: in "#ml_x-1" the "-" stops it, so the key is "x" and "-1" stays
// in the line.
bool is_key_char(char16_t c)
{
    return cl::has_class(c, cl::cc_alnum | cl::cc_underscore);
}

// Directories that match the pattern are listed as well, so whoever walks the list has to skip
// them.
struct template_entry {
    std::u16string path;
    bool directory;
};

// Every entry that "pub\*_tpl.*" matches; false when nothing does.
bool list_templates(const html_conversion& c, std::vector<template_entry>& out)
{
    const std::u16string dir = c.data_dir + u"pub\\";
    std::vector<std::u16string> names;
    cl::find_files(names, dir + u"*_tpl.*", [&](const win::win32_find_data& e) {
        out.push_back({dir + e.file_name, (e.file_attributes & win::file_attribute_directory) != 0});
        return true;
    });
    // Matching directories count here, so a folder with nothing else is not taken for one without
    // templates.
    return !out.empty();
}

// The marked form of a text for translators.
std::u16string marked(std::u16string_view key, const std::u16string& text)
{
    return u"<q title=\"" + std::u16string(key) + u"\">" + text + u"</q>";
}

// Edits the line in place, from left to right, in one pass.
void replace_markers(const html_conversion& c, std::u16string& line)
{
    size_t from = 0;
    for (size_t at = line.find(marker, from); at != std::u16string::npos; at = line.find(marker, from)) {
        size_t end = at + marker.size();
        while (end < line.size() && is_key_char(line[end])) ++end;
        // In "#ml_#ml_x" the first marker is bare, because "#" is no key character; the search
        // goes on at 4 and finds the second.
        if (end == at + marker.size()) {   // a bare marker is copied as it is
            from = end;
            continue;
        }
        // The key is copied out because the line it came from is changed below, while marked() may
        // still need it.
        const std::u16string key = line.substr(at + marker.size(), end - at - marker.size());
        uint32_t language = 0;
        bool machine_translated = false;
        std::u16string text = c.engine->lookup(key, language, machine_translated);
        if (c.mark_all || (c.mark_untranslated && language != c.html_language)) text = marked(key, text);
        // In "a #ml_x-1" at is 2 and end is 7; with the text "<x>" the search resumes at 5, on the
        // "-". The length used below has to be that of the text after marking.
        line.replace(at, end - at, text);
        // The search goes on behind the inserted text: a text that holds a
        // marker of its own would otherwise be expanded without end.
        from = at + text.size();
    }
}

}  // namespace

// The last four characters before the extension go without a look at what they are, so callers
// must pass a path that ends in "_tpl" there. The length test counts the whole path, directory
// included.
std::u16string html_page_path(std::u16string_view template_path)
{
    std::u16string base, ext;
    cl::split_path_ext(template_path, base, ext);
    if (base.size() >= 4) base.resize(base.size() - 4);
    return base + ext;
}

bool html_templates_missing(const html_conversion& c)
{
    std::vector<template_entry> templates;
    // With no template at all this holds at every start, so the start-up check converts each time.
    if (!list_templates(c, templates)) return true;
    for (const template_entry& t : templates) {
        if (t.directory) continue;
        const std::u16string page = html_page_path(t.path);
        cl::file_hnd f;
        // A page that can't be opened for whatever reason counts as missing. The first bad page
        // settles the answer, so at most one is traced.
        if (!f.open(page, cl::open_read, cl::share_read_write)) {
            cl::trace_format(&cl::msg_tracer, "htm file \"%?\" missing!\n", page);
            return true;
        }
        if (f.size() <= empty_page_size) {
            cl::trace_format(&cl::msg_tracer, "htm file \"%?\" empty!\n", page);
            return true;
        }
    }
    return false;
}

void convert_html_templates(const html_conversion& c)
{
    std::u16string off;
    // The switch is read here and not in the caller, so it also wins over a forcing option. A
    // missing ini file or a value of 0 leaves the conversion on.
    if (c.global_ini && c.global_ini->get_string_fresh(u"All", u"disable_htmconv", off) && cl::str_to_uint(off, false))
        return;
    cl::trace_write(&cl::msg_tracer, "converting html templates\n");
    std::vector<template_entry> templates;
    list_templates(c, templates);
    for (const template_entry& t : templates)
        if (!t.directory) replace_ml(c, t.path, html_page_path(t.path));   // one failing template stops no other
}

bool replace_ml(const html_conversion& c, std::u16string_view template_path, std::u16string_view page_path)
{
    cl::uni_file in;
    // The template is opened first: the output is truncated on opening, so a missing template must
    // fail before an existing page is emptied. The output also needs the encoding found here.
    if (!in.open(template_path, cl::open_read | cl::open_sequential, cl::share_read)) {
        cl::trace_format(&cl::msg_tracer, "replace_ml: unable to open %? %?\n", template_path, win::get_last_error());
        return false;
    }
    cl::uni_file out;
    if (!out.open_with_encoding(page_path, cl::open_read_write | cl::open_create | cl::open_truncate, in.encoding,
                                cl::share_read)) {
        cl::trace_format(&cl::msg_tracer, "replace_ml: unable to open output %? %?\n", page_path,
                         win::get_last_error());
        return false;
    }
    std::u16string line;
    while (in.read_line_w(line)) {
        replace_markers(c, line);
        // The line ending is added anew, so mixed endings become CR LF and a last line without one
        // gets it too.
        out.write_wstr(line + u"\r\n");
    }
    out.close();
    return true;
}

// The reasons are tested one after another without an early exit, so the trace names each one that
// applies.
bool check_html_conversion(const html_conversion& c, const char* command_line)
{
    bool convert = false;
    if (find_cmdline_option(command_line, "-force_html_conversion") || find_cmdline_option(command_line, "-htmconv") ||
        find_cmdline_option(command_line, "-htmlconv")) {
        cl::trace_write(&cl::msg_tracer, "Forced HTML conversion\n");
        convert = true;
    }
    if (html_templates_missing(c)) {
        cl::trace_write(&cl::msg_tracer, "HTML files not there, converting.\n");
        convert = true;
    }
    std::u16string version;
    // The versions are compared for equality only, so going back to an older version converts as
    // well. A missing entry counts as a change.
    if (!c.global_ini || !c.global_ini->get_string(u"All", u"htm_version", version) || version != c.version3) {
        cl::trace_write(&cl::msg_tracer, "New program version, converting HTML files.\n");
        convert = true;
    }
    // A missing entry reads as 0, which differs from any real page language such as 1033.
    if (!c.global_ini || uint32_t(c.global_ini->get_int(u"All", u"htm_langid", 0)) != c.html_language) {
        cl::trace_write(&cl::msg_tracer, "Changed language, converting HTML files.\n");
        convert = true;
    }
    if (!convert) return false;
    convert_html_templates(c);
    // This is stored whether or not single pages failed. Without an ini file nothing is remembered
    // and the next start converts again.
    if (c.global_ini) {
        c.global_ini->put_string(u"All", u"htm_version", c.version3, false);
        c.global_ini->set_uint(u"All", u"htm_langid", c.html_language, false);
        c.global_ini->flush();
    }
    cl::trace_format(&cl::msg_tracer, "Converting HTML files to language %u done.\n", c.html_language);
    return true;
}

std::u16string local_web_url(cl::ini_file& global_ini)
{
    std::u16string port;
    // The port stays text and no slash follows it, so a caller appends a path that begins with
    // one.
    global_ini.get_string_default(port, u"All", u"server_port", u"1487");
    return u"http://localhost:" + port;
}

}  // namespace demon
