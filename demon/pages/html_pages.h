// html_pages.h: the settings and information pages of the pub folder,
// written in the user's language from their language-neutral templates,
// the decision at start-up to write them, and the local address they are
// served under.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ini/ini_file.h"
#include "common/lang/ml.h"

namespace demon {

// What the conversion works with; the start-up fills it.
struct html_conversion {
    std::u16string data_dir;               // common data directory, with its trailing backslash
    cl::ini_file* global_ini = nullptr;    // global.ini
    cl::ML* engine = &cl::ml;              // texts of the markers
    uint32_t html_language = 0;            // language id of the pages
    std::u16string version3;               // full version the pages are written for
    bool mark_all = false;                 // "-html_ta": every replaced text in a q element
    bool mark_untranslated = false;        // "-html_tu": texts from another language than the pages'
};

// A template's page: "preferences_tpl.htm" gives "preferences.htm".
std::u16string html_page_path(std::u16string_view template_path);
// A page is missing or empty (4 bytes or less), or there is no template.
bool html_templates_missing(const html_conversion& c);
// Writes every page from its template unless [All] disable_htmconv is set.
void convert_html_templates(const html_conversion& c);
// Writes one page: each line of the template with its markers "#ml_<key>"
// replaced by the key's text, ended by CR LF. A marker inside an inserted
// text stays as it is.
bool replace_ml(const html_conversion& c, std::u16string_view template_path, std::u16string_view page_path);
// The start-up's step: a forcing option in the command line, missing pages,
// another version or another language convert; the version and language
// are stored then (also when the conversion is switched off). True when it
// ran.
bool check_html_conversion(const html_conversion& c, const char* command_line);
// "http://localhost:" and [All] server_port (default 1487).
std::u16string local_web_url(cl::ini_file& global_ini);

}  // namespace demon
