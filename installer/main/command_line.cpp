// command_line.cpp: setup's option words, read in their fixed order, and
// the lookups and text helpers other steps share.
#include "installer/main/command_line.h"

#include <cstring>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/shell/shell_open.h"
#include "demon/system/text_helpers.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/checks.h"
#include "installer/main/install_settings.h"
#include "installer/main/wizard_loop.h"
#include "installer/tasks/virtual_wifi_settings.h"
#include "installer/threads/update_uninstall.h"
#include "installer/wizard/virtual_wifi_pages.h"
#include "platform/win32/crash/message_box.h"

namespace setup {
namespace {

// Narrow callers widen a char first, so a byte above 127 may arrive as a value such as 0xFFE4; it
// equals none of these and counts as part of a word.
bool is_space(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

// ASCII letters alone are folded, independent of the locale; umlauts and the like must match
// exactly.
char16_t lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

bool has(const char* line, const char* word)
{
    return demon::find_cmdline_option(line, word) != nullptr;
}

// A failure before any wizard: trace line and the same text in a box.
int32_t refuse(const std::u16string& text)
{
    // The text is passed as an argument and not as the format itself, since it can hold a file
    // name.
    cl::trace_format(&cl::msg_tracer, "%?", text);
    win::message_box_w(nullptr, text.c_str(), settings().product.c_str(), win::mb_ok | win::mb_iconerror);
    // Callers return this value directly, and setup_main hands it on as the exit code.
    return -1;
}

// What a language file outside the list file may set.
const char* const oem_settable[] = {"product", "pg_www", "lic_header", "lic_subheader", "lic_info", "lic_agree",
                                    nullptr};

}  // namespace

// The one set of flags, created at the first call. eval_cmd_line fills it in stages: update and
// downgrade are set just before the install wizard, so during the other actions they are still
// false.
command_line_flags& cmdline_flags()
{
    static command_line_flags flags;
    return flags;
}

// Tries the word at each word start and takes the first place where a colon or the end of the line
// follows it. For "-parentdir", the line -x -parentdir:"C:\a b" gives C:\a b. On false, value is
// left as it was.
bool get_option_arg(const char* line, const char* word, std::string& value)
{
    if (!line || !word || !*word) return false;
    const size_t n = std::strlen(word);
    for (const char* p = line; *p; ++p) {
        // Without this test the word would also be found in the middle of another one, as in
        // "x-parentdir".
        if (p != line && !is_space(char16_t(p[-1]))) continue;
        size_t i = 0;
        while (i < n && p[i] && lower(char16_t(p[i])) == lower(char16_t(word[i]))) ++i;
        // Once all n characters have matched, p[n] can be read: at worst it is the terminating
        // zero.
        if (i != n) continue;
        if (p[n] == '\0') {
            value.clear();
            return true;
        }
        // A blank or a longer word after the match is no value form, so "-parentdir C:\a" is
        // passed over and the scan goes on.
        if (p[n] != ':') continue;
        const char* v = p + n + 1;
        if (*v == '"') {
            // With no closing quote the value runs to the end of the line.
            const char* end = std::strchr(v + 1, '"');
            value.assign(v + 1, end ? end : v + std::strlen(v));
        } else {
            // An unquoted value ends at the first blank, so "word: x" gives an empty value and
            // still true.
            const char* end = v;
            while (*end && !is_space(char16_t(*end))) ++end;
            value.assign(v, end);
        }
        return true;
    }
    return false;
}

bool take_option_w(std::u16string& text, std::u16string_view word, std::u16string* taken, bool first_only)
{
    if (word.empty()) return false;
    bool removed = false;
    for (size_t pos = 0; pos < text.size();) {
        const bool at_word_start = pos == 0 || is_space(text[pos - 1]);
        size_t i = 0;
        while (at_word_start && i < word.size() && pos + i < text.size() && lower(text[pos + i]) == lower(word[i])) ++i;
        const size_t after = pos + word.size();
        // A letter here means a longer option: "-update" must not take "-updateuninstall". Digits,
        // colons and quotes count as glued on, so "-nowebview" takes "-nowebview2" whole.
        const bool letter_after = after < text.size() && ((text[after] >= u'a' && text[after] <= u'z') ||
                                                          (text[after] >= u'A' && text[after] <= u'Z'));
        if (!at_word_start || i != word.size() || letter_after) {
            ++pos;
            continue;
        }
        size_t end = after;
        while (end < text.size() && !is_space(text[end])) ++end;
        // Overwritten at each removal, which is why the last token is the one left. If nothing
        // matches, taken is not touched.
        if (taken) *taken = text.substr(pos, end - pos);
        size_t span_end = end;
        while (span_end < text.size() && is_space(text[span_end])) ++span_end;
        size_t start = pos;
        // Blanks before the word go too, down to one, or to none when nothing follows. In "a  -x
        // b" start moves from 3 to 2 and span_end is 7, which leaves "a b"; "a -x" becomes "a".
        // The bound of 2 keeps start - 2 inside the text.
        while (start >= 2 && is_space(text[start - 1]) && (span_end == text.size() || is_space(text[start - 2])))
            --start;
        text.erase(start, span_end - start);
        removed = true;
        if (first_only) break;
        // The next word now stands at start, so scanning resumes there and finds a second copy
        // that directly followed the first.
        pos = start;
    }
    return removed;
}

bool remove_option_w(std::u16string& text, std::u16string_view word)
{
    return take_option_w(text, word, nullptr, false);
}

// The returned length lets a caller cut the path back with resize: "C:\a" becomes "C:\a\" and
// gives 4.
size_t append_backslash_w(std::u16string& path)
{
    const size_t before = path.size();
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    return before;
}

void lower_ascii_in_place(std::string& text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
}

void upper_ascii_in_place_w(std::u16string& text)
{
    for (char16_t& c : text)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
}

std::string to_upper_ascii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

std::u16string to_upper_ascii_w(std::u16string text)
{
    upper_ascii_in_place_w(text);
    return text;
}

// Needs program_dir and the language file names, so install.ini must have been read first.
bool load_language_texts(const cl::ml_language& language)
{
    const install_settings& s = settings();
    // program_dir ends with a backslash, so names are simply appended. An empty pattern has to
    // stay empty, or it would turn into the bare folder path.
    return cl::ml.load_with_oem(s.program_dir + s.mlfile, u"", s.mlpattern.empty() ? u"" : s.program_dir + s.mlpattern,
                                language.ids, s.product, oem_settable, s.program_dir + s.language_list_file, false);
}

// Runs after setup_main has read the [Installer] section. Each stage is marked before it starts,
// and the first one-shot word found returns, so the order of the tests decides: "-uninstall
// -update" uninstalls.
int32_t eval_cmd_line(const char* line)
{
    if (!line) line = "";
    install_settings& s = settings();
    command_line_flags& flags = cmdline_flags();
    crash_mark_stage("eval_cmd_line");
    if (has(line, "-ignoredaemonerror") || has(line, "-ignoredamonerror") || has(line, "-ide"))
        flags.ignore_daemon_error = true;
    // Without allow_silent in install.ini the word has no effect and no message appears here.
    if (s.allow_silent && has(line, "-silent")) flags.silent = true;
    if (has(line, "-nowebview") || has(line, "-nowebview2")) flags.no_webview = true;
    if (has(line, "-win10")) flags.win10 = true;
    if (!check_system_dirs()) return -1;
    std::string parent;
    // A bare "-parentdir" at the end of the line is found with an empty value, and then nothing is
    // copied.
    if (get_option_arg(line, "-parentdir", parent) && !parent.empty()) {
        crash_mark_stage("eval_cmd_line-copy_user_files");
        copy_user_files(parent);
    }

    crash_mark_stage("eval_cmd_line-get_languages");
    cl::ml_language_list languages;
    // No texts are loaded up to this point, so the refusals here and below are fixed English.
    if (!cl::ml_load_files(s.program_dir + s.mlfile, s.mlpattern.empty() ? u"" : s.program_dir + s.mlpattern,
                           languages))
        return refuse(cl::format(u"Error getting languages from file %?.\n", s.mlfile));
    crash_mark_stage("eval_cmd_line-get_existing_lang_id");
    // Stays 0 unless the call below sets it; that value is then simply passed to the language
    // search.
    uint16_t existing = 0;
    get_existing_lang_id(existing);
    crash_mark_stage("eval_cmd_line-langinfo_autoselect");
    const uint16_t selected = cl::ML::find_language(languages, existing);
    if (selected == 0) return refuse(cl::format(u"Error selecting a language from file %?.\n", s.mlfile));
    crash_mark_stage("eval_cmd_line-ml_load");
    const cl::ml_language* current = languages.current();
    if (!current || !load_language_texts(*current))
        return refuse(cl::format(u"Error loading strings from file %? for language %?.\n", s.mlfile, selected));
    crash_mark_stage("eval_cmd_line-ii_override");
    // Reads install.ini again, now with the section of the chosen language on top, so product,
    // file names and switches may change from here on.
    read_install_ini_for_language_in(s, selected, s.program_dir);
    crash_mark_stage("eval_cmd_line-set_crash_handler");
    // These texts come from the language file and can be set only after it has loaded.
    crash_set_texts(cl::ml.get("crash_msg_crash_installer"), cl::ml.get("crash_msg_virus"),
                    cl::ml.get("crash_msg_virus_clean"), cl::ml.get("crash_msg_hook"), cl::ml.get("crash_msg_terminate"),
                    cl::ml.get("crash_msg_query_upload"), cl::ml.get("crash_msg_new_release"),
                    cl::ml.get("crash_msg_new_beta"));
    crash_mark_stage("eval_cmd_line-check_os");
    if (!check_os()) return -1;
    // Handled before the install mutex is checked, so that check cannot stop it.
    if (has(line, "-updateuninstall")) {
        crash_mark_stage("eval_cmd_line-update_uninstall");
        return int32_t(update_uninstall());
    }
    crash_mark_stage("eval_cmd_line-install_mutex_ok");
    if (!install_mutex_ok()) return -1;

    if (has(line, "-config")) {
        crash_mark_stage("eval_cmd_line-show_hta");
        return cl::run_hta_page(s.program_dir, u"dialog\\netconfig.tuhta") ? 0 : -1;
    }
    if (has(line, "-start_virtual_wifi")) {
        crash_mark_stage("eval_cmd_line-start_virtual_wifi");
        // A failed precheck skips the wizard, but the result is still 0.
        if (virtual_wifi_precheck()) wizard(languages, wizard_start_virtual_wifi, false);
        return 0;
    }
    if (has(line, "-stop_virtual_wifi")) {
        crash_mark_stage("eval_cmd_line-stop_virtual_wifi");
        if (virtual_wifi_precheck()) wizard(languages, wizard_stop_virtual_wifi, false);
        return 0;
    }
    if (has(line, "-virtual_wifi")) {
        crash_mark_stage("eval_cmd_line-virtual_wifi");
        // The word without start or stop is a toggle: a running network gets the stop wizard,
        // otherwise the start wizard.
        if (virtual_wifi_precheck())
            wizard(languages, hosted_network_running() ? wizard_stop_virtual_wifi : wizard_start_virtual_wifi, false);
        return 0;
    }
    if (has(line, "-uninstall") || has(line, "-deinstall")) {
        wizard(languages, wizard_uninstall, false);
        return 0;
    }
    const bool no_start = has(line, "-nostart");
    flags.update = has(line, "-update");
    flags.downgrade = has(line, "-downgrade");
    if (flags.update || flags.downgrade) {
        // Set after the last read of install.ini, because a later read could switch the pages back
        // on.
        for (bool install_settings::*skip :
             {&install_settings::skip_inst_welcome, &install_settings::skip_inst_license,
              &install_settings::skip_inst_directory, &install_settings::skip_inst_hangup,
              &install_settings::skip_inst_vista, &install_settings::skip_inst_features,
              &install_settings::skip_restore_point})
            s.*skip = true;
    }
    crash_mark_stage("eval_cmd_line-wiz_install");
    // Only the install wizard is given no_start; the others get false. What the wizard did does
    // not change the result, which is 0.
    wizard(languages, wizard_install, no_start);
    return 0;
}

}  // namespace setup
