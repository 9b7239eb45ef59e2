// schedule_commands.cpp: the scheduler layer's text commands: the class sets'
// words, "limit", "reload", "save", the ip list and home network listings,
// and the editing of keys and sections of settings.ini, user.ini or another
// ini file of the program-data folder.
#include "driver/shaping/ts_schedule.h"

#include <memory>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/table/token.h"
#include "driver/classify/lists/iplist_registry.h"
#include "driver/classify/rules/class_command.h"
#include "driver/classify/rules/class_set_ini.h"
#include "driver/control/command_text.h"
#include "driver/control/driver_statics.h"

namespace {

// Answers one line of text at a time: ts_schedule::command cuts off the first word, offers the
// whole line to the regular class set, then compares the word with the layer's own. The key and
// section commands share one path: argument cuts a token, schedule_ini_by_name turns it into an
// ini file and a section, section_argument adds the checks and replies, and the command then reads
// or writes through the cached ini file. Failures are reported only as text to the tracer; the
// line still counts as answered. Editing a key touches no class set here, except that
// set_port_prio reloads the regular one.
const char* const schedule_help =
    "\nreload    reload settings from ini file\n   -filter         reload filters\n   -iplist         reload "
    "iplists\nsave      save filter/class settings to ini file.\n   -class or -filter to save classes or "
    "filters.\nsetkey <section> <key> <value>\n          set <key>=<value> in <section> in settings.ini\nquerykey "
    "<section> <key>\n          query <key> from <section> in settings.ini\ndelkey <section> <key>\n          delete "
    "<key> from <section> in settings.ini\nquerysect <section>\n          query section <section> in "
    "settings.ini\nset_port_prio <section> <value>\n          Set ports for priority <section> to <value>.  Valid "
    "<section>s are:\n          \"[lr]ports_(higher|high|normal|low|lowest)\".\nquery_port_prio <section>\n        "
    "  Query priority ports for <section>.\nshowiplists  show a list of all loaded iplists";

// The option words of the rest of a line; false (after the reply) at the
// first word that is not one of the allowed ones.
bool read_options(const char16_t* cursor, const std::vector<std::u16string_view>& allowed,
                  std::vector<bool>& given, cl::tracer* out)
{
    // The marks run parallel to the allowed words, so callers index them by the position in their
    // own list. Giving an option twice is harmless. After an unknown word the marks set so far
    // remain, so a caller must not use them when the result is false.
    given.assign(allowed.size(), false);
    for (;;) {
        const std::u16string_view word = command_word(cursor);
        if (word.empty())
            return true;
        bool known = false;
        for (size_t i = 0; i < allowed.size(); ++i)
            if (word == allowed[i]) {
                given[i] = known = true;
                break;
            }
        if (!known) {
            cl::trace_format(out, "unrecognized option '%?'.\n", std::u16string(word));
            return false;
        }
    }
}

// Filters of the set released and read again from its section.
void reload_filters(limit_set& set, cl::tracer* out)
{
    // These are the same three steps, in the same order, as at the end of set_port_prio; a change
    // to one belongs in the other too.
    limit_set_clear_filters(set);
    limit_set_load_classes(set);
    limit_set_load_filters(set, out);
}

// An ini file that is not loaded counts as a success, so a missing settings object does not block
// a reload; only a failing reload_locked does.
bool reload_ini(cl::cached_ini* ini) { return !ini || ini->reload_locked(); }

// The next argument: blanks skipped, a word up to a space or tab, double
// quotes grouping blanks and removed. False when the line has no more.
bool argument(const char16_t*& cursor, std::u16string& word)
{
    word.clear();
    // An empty word is treated like the end of the line, so an argument that comes out empty gets
    // the caller's "missing" reply instead of being used as a name or value.
    return cl::next_token(cursor, u" \t", cl::token_quotes_group | cl::token_strip_quotes | cl::token_skip_space,
                          word) &&
           !word.empty();
}

// A file name that stays in the program-data folder: no folder part, no
// drive, no wildcard or reserved character, not "." or "..".
bool plain_file_name(std::u16string_view name)
{
    if (name.empty() || name == u"." || name == u"..")
        return false;
    // Refusing both slashes and the colon is what keeps the name from leaving the folder once the
    // caller has put the folder in front of it.
    for (char16_t c : name)
        if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
            c == u'>' || c == u'|')
            return false;
    return true;
}

// The program-data folder with its final backslash: the one the settings
// loader found, else the folder of settings.ini; empty when neither is known.
std::u16string data_folder()
{
    if (const std::u16string* dir = program_data_dir(); dir && !dir->empty())
        return *dir;
    if (const cl::cached_ini* ini = settings_ini()) {
        // The cut is made after the last backslash, so the folder keeps it and a file name can be
        // appended directly: "C:\data\settings.ini" gives "C:\data\".
        const size_t slash = ini->file_name.find_last_of(u'\\');
        if (slash != std::u16string::npos)
            return ini->file_name.substr(0, slash + 1);
    }
    return {};
}

// The ini file and section that a command's first argument names: "file/
// section" or the section alone in the command's default file. A file other
// than settings.ini and user.ini is opened here and released with this
// object, which writes its changes back.
struct ini_address {
    cl::cached_ini* ini = nullptr;
    std::unique_ptr<cl::cached_ini> own;
    std::u16string section;
};

// False after a reply when the file part names no plain file of the
// program-data folder.
bool schedule_ini_by_name(const std::u16string& argument, cl::cached_ini* default_ini, ini_address& address,
                          cl::tracer* out)
{
    // The first slash divides file from section, so "user.ini/a/b" means section "a/b" of
    // user.ini. A section whose name holds a slash can therefore be reached only with the file
    // part written out.
    const size_t slash = argument.find(u'/');
    if (slash == std::u16string::npos) {
        address.ini = default_ini;
        address.section = argument;
        return true;
    }
    const std::u16string file = argument.substr(0, slash);
    address.section = argument.substr(slash + 1);
    // The two shared files are matched before the folder check and use the objects already open,
    // so that no second cached copy of them is created. Their pointers may be null here;
    // section_argument tests for that.
    if (cl::wcsnicmp_len(file.data(), file.size(), u"user.ini", 8) == 0) {
        address.ini = user_ini();
        return true;
    }
    if (cl::wcsnicmp_len(file.data(), file.size(), u"settings.ini", 12) == 0) {
        address.ini = settings_ini();
        return true;
    }
    const std::u16string folder = data_folder();
    // An empty file part, as in "/section", also ends here, because plain_file_name refuses an
    // empty name.
    if (!plain_file_name(file) || folder.empty()) {
        cl::trace_format(out, "error: '%?' is not the name of a file in the program-data folder.\n", file);
        return false;
    }
    address.own = std::make_unique<cl::cached_ini>();
    address.own->write_delay = 2000;
    address.own->set_file(folder + file, false);
    // This pointer is only borrowed from own, so it must not be used after the address object is
    // gone.
    address.ini = address.own.get();
    return true;
}

// The section argument of a key or section command, with its message when
// it is missing; false when the command ends here.
bool section_argument(const char16_t*& cursor, cl::cached_ini* default_ini, const char* missing, ini_address& address,
                      cl::tracer* out)
{
    // After a true result, address.ini is not null and address.section is not empty; the commands
    // below rely on both without testing again.
    std::u16string word;
    if (!argument(cursor, word)) {
        cl::trace_write(out, missing);
        return false;
    }
    if (!schedule_ini_by_name(word, default_ini, address, out))
        return false;
    // This catches a file part with nothing behind the slash, such as "user.ini/", which gets the
    // same reply as no argument at all.
    if (address.section.empty()) {
        cl::trace_write(out, missing);
        return false;
    }
    // Null means that the default file or the named shared file has not been loaded; a file opened
    // by name always has an object.
    if (!address.ini) {
        cl::trace_write(out, "error: the settings files are not loaded.\n");
        return false;
    }
    return true;
}

void add_key(const char16_t* cursor, cl::tracer* out)
{
    ini_address at;
    if (!section_argument(cursor, settings_ini(), "please specify a section.\n", at, out))
        return;
    std::u16string key;
    if (!argument(cursor, key)) {
        cl::trace_write(out, "please specify a key.\n");
        return;
    }
    std::vector<std::u16string> lines;
    // The list read here goes back through set_section with one line more, so comment lines are
    // asked for as well; without them the section would be handed back stripped of its comments.
    at.ini->get_section_fresh(at.section, lines, cl::ini_comment_lines | cl::ini_other_lines);
    // A match ends the command before anything is written, so an existing line is neither doubled
    // nor changed.
    for (const std::u16string& line : lines)
        if (cl::wcsnicmp_trim(line.data(), line.size(), key.data(), key.size()) == 0) {
            cl::trace_write(out, "key already existant.\n");
            return;
        }
    // The argument becomes a line of its own exactly as typed, without an equals sign being added.
    lines.push_back(key);
    at.ini->set_section(at.section, lines);
    cl::trace_write(out, "key set.\n");
}

void key_command(std::u16string_view word, const char16_t* cursor, cl::tracer* out)
{
    ini_address at;
    if (!section_argument(cursor, settings_ini(), "error: specify a section.\n", at, out))
        return;
    std::u16string key, value;
    if (!argument(cursor, key)) {
        cl::trace_write(out, "error: specify a key.\n");
        return;
    }
    // The value is a single argument, so one with blanks needs quotes: setkey s k "a b" stores "a
    // b", while setkey s k a b stores only "a". A successful setkey or delkey gives no reply.
    if (word == u"setkey") {
        if (!argument(cursor, value)) {
            cl::trace_write(out, "error: specify a value.\n");
            return;
        }
        at.ini->put_string(at.section, key, value, true);
    } else if (word == u"delkey") {
        // The caller sends only three words here, so what is left for the last branch is querykey.
        // A key that is not found prints nothing.
        at.ini->delete_key(at.section, key);
    } else if (cl::cached_ini_get_value(*at.ini, at.section, key, value, false)) {
        cl::trace_format(out, "%?=%?\n", key, value);
    }
}

void section_command(bool header, const char16_t* cursor, cl::tracer* out)
{
    ini_address at;
    if (!section_argument(cursor, settings_ini(),
                          header ? "please specify a section.\n" : "error: specify a section.\n", at, out))
        return;
    std::vector<std::u16string> lines;
    // Unlike add_key, this asks for no comment lines; the list is only printed and never written
    // back.
    at.ini->get_section_fresh(at.section, lines, cl::ini_other_lines);
    std::u16string text;
    // The header line belongs to showsect; querysect prints the bare lines, and for an empty
    // section an empty text.
    if (header)
        text = cl::format(u"file %?, section [%?] contains:\n", at.ini->file_name, at.section);
    for (const std::u16string& line : lines)
        text += line + u"\n";
    cl::trace_write_w(out, text);
}

void set_port_prio(limit_set& regular, const char16_t* cursor, cl::tracer* out)
{
    {
        // The inner block ends the life of this address before the filters are loaded again, so a
        // file opened just for this command has written its change back by then. Moving the reload
        // inside the block would lose that order.
        ini_address at;
        if (!section_argument(cursor, user_ini(), "error: specify a section.\n", at, out))
            return;
        std::u16string value, old;
        // The result is ignored on purpose: without a value the string stays empty, and that means
        // the "ports" key is to be deleted.
        argument(cursor, value);
        cl::cached_ini_get_value(*at.ini, at.section, u"ports", old, false);
        cl::trim_w(value);
        cl::trim_w(old);
        // Both sides are trimmed first, so a difference in outer blanks alone causes no write.
        // With no value given and no key present, both are empty and the file is left alone.
        if (value != old) {
            if (value.empty())
                at.ini->delete_key(at.section, u"ports");
            else
                at.ini->put_string(at.section, u"ports", value, true);
        }
    }
    // The regular set is read again even when the value did not change; the strict "limit" set is
    // not touched.
    limit_set_clear_filters(regular);
    limit_set_load_classes(regular);
    limit_set_load_filters(regular, out);
}

void query_port_prio(const char16_t* cursor, cl::tracer* out)
{
    ini_address at;
    if (!section_argument(cursor, user_ini(), "error: specify a section.\n", at, out))
        return;
    std::u16string value;
    // A section without a "ports" key gives no reply at all.
    if (cl::cached_ini_get_value(*at.ini, at.section, u"ports", value, false))
        cl::trace_write_w(out, value + u"\n");
}

}  // namespace

bool ts_schedule::command(const char16_t* text, cl::tracer* out)
{
    // The cursor moves past the first word while text keeps the start of the line, because
    // limit_command below needs the line complete.
    const char16_t* cursor = text;
    const std::u16string_view first = command_word(cursor);
    if (first.empty())
        return answered;
    // The regular set is asked first, so a word that it answers never reaches the comparisons
    // below, even if one of them has the same spelling.
    if (limit_command(reg_set, text, out) == answered)
        return answered;
    if (first == u"limit") {
        // The blanks behind "limit" are skipped so that the strict set's handler starts at a word,
        // just as the regular set's does. Its result is not looked at: whatever follows "limit",
        // the line ends here.
        while (*cursor == u' ' || *cursor == u'\t' || *cursor == u'\n' || *cursor == u'\v' || *cursor == u'\f' ||
               *cursor == u'\r')
            ++cursor;
        limit_command(lim_set, cursor, out);
        return answered;
    }
    if (first == u"reload") {
        std::vector<bool> given;
        if (!read_options(cursor, {u"-filter", u"-iplist", u"-homenet"}, given, out))
            return answered;
        // Plain "reload" means filters and home network; ip lists are reloaded only on request.
        // With "reload -iplist", any is true, so filters and homenet become false and only iplists
        // is true.
        const bool any = given[0] || given[1] || given[2];
        const bool filters = !any || given[0], iplists = given[1], homenet = !any || given[2];
        // Both files are read again before any set is cleared, so an unreadable file leaves the
        // filters in use as they were. If the first one fails, the second is not tried.
        if (!reload_ini(settings_ini()) || !reload_ini(user_ini())) {
            cl::trace_write(out, "unable to load filter settings: file(s) inaccessible\n");
            return answered;
        }
        if (iplists && iplists_reload(out))
            cl::trace_write(out, "iplist settings reloaded.\nfilter settings are reloaded for all ports.\n");
        if (filters) {
            // The sections are synchronized once, before either set reads its classes and filters
            // from them.
            schedule_ini_sync_sections();
            reload_filters(lim_set, out);
            reload_filters(reg_set, out);
            cl::trace_write(out, "filter settings reloaded.\n");
        }
        if (homenet)
            homenet_load();
        return answered;
    }
    if (first == u"save") {
        std::vector<bool> given;
        if (!read_options(cursor, {u"-class", u"-filter"}, given, out))
            return answered;
        // Plain "save" writes classes and filters of both sets; one option alone narrows it to
        // that kind, still for both sets.
        const bool any = given[0] || given[1];
        if (!any || given[0]) {
            limit_set_save_classes(lim_set, out);
            limit_set_save_classes(reg_set, out);
        }
        if (!any || given[1]) {
            limit_set_save_filters(lim_set, out);
            limit_set_save_filters(reg_set, out);
        }
        return answered;
    }
    if (first == u"showiplists") {
        iplists_print(out);
        return answered;
    }
    if (first == u"showhomenet") {
        homenet_print(out);
        return answered;
    }
    if (first == u"addkey") {
        add_key(cursor, out);
        return answered;
    }
    if (first == u"setkey" || first == u"delkey" || first == u"querykey") {
        key_command(first, cursor, out);
        return answered;
    }
    if (first == u"showsect" || first == u"querysect") {
        section_command(first == u"showsect", cursor, out);
        return answered;
    }
    if (first == u"set_port_prio") {
        set_port_prio(reg_set, cursor, out);
        return answered;
    }
    if (first == u"query_port_prio") {
        query_port_prio(cursor, out);
        return answered;
    }
    // Help is printed but not claimed: the line is passed on like an unknown word, so that other
    // handlers can add their own help.
    if (first == u"help")
        cl::trace_write(out, schedule_help);
    return passed_on;
}
