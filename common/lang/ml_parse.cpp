// ml_parse.cpp: the language file reader: a state machine over the file's
// UTF-16 units that collects directives (#language, #fallbackN, #charset)
// and entries (identifier = "text" "more text";), and the rule by which an
// entry is kept: the text of the most preferred wanted language wins.
#include "common/lang/ml.h"

#if !KORVALUNE_KERNEL

#include <algorithm>

#include "common/file/uni_file.h"
#include "common/format/format.h"
#include "common/lang/notranslate.h"
#include "common/strutil/compare.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"

namespace cl {

namespace {

bool is_letter(char16_t u) { return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'); }
bool is_digit(char16_t u) { return u >= u'0' && u <= u'9'; }
bool is_white(char16_t u) { return (u >= 9 && u <= 13) || u == u' '; }
int hex_value(char16_t u)
{
    if (is_digit(u)) return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

constexpr std::u16string_view machine_marker = u".#MT#.";

// The parser's states, numbered as the messages and the file grammar count them.
enum state : uint8_t {
    between_entries = 0,
    skip_line = 1,
    // load takes a final state of this number or higher as a file that ends too early, so the
    // numbering matters. Unlike skip_line, this state returns to after_part, which lets a comment
    // stand between the parts of an entry.
    entry_comment = 2,
    directive_name = 3,
    directive_args = 4,
    identifier = 5,
    before_equals = 6,
    before_text = 7,
    in_quotes = 8,
    after_backslash = 9,
    after_part = 10,
    hex_escape = 11,
};

// Takes one unit at a time from load, keeps what it has gathered in its members, and hands a
// finished directive to parse_directive and a finished entry to store_string. It holds references
// and views of load's arguments, so it must not outlive that call.
class parser {
public:
    parser(ML& engine, std::u16string_view file_name, const std::vector<uint16_t>& wanted,
           ml_language_list& languages, bool probe_only, ml_protected_ids protected_ids, bool raw)
        : engine(engine), file_name(file_name), wanted(wanted), languages(languages), probe_only(probe_only),
          protected_ids(protected_ids), raw(raw)
    {}

    void feed(char16_t u);
    uint8_t state_now() const { return st; }
    uint32_t line = 0;

private:
    // The format text takes file name, line and unit in that order. Switching to skip_line gives
    // up the entry or directive being read; parsing resumes after the next line feed.
    void error(const char16_t* text, char16_t u)
    {
        trace_error_w(format(text, file_name, line, uint32_t(u)));
        st = skip_line;
    }
    void append_text(char16_t u)
    {
        // Units past the limit are dropped without a message, and the entry is still stored, cut
        // short.
        if (text.size() < engine.max_text_length) text += u;
    }
    void end_argument()
    {
        if (!argument.empty() && args.size() < engine.max_directive_args) args.push_back(argument);
        argument.clear();
    }
    void in_quotes_unit(char16_t u);
    void escape_unit(char16_t u);

    ML& engine;
    std::u16string_view file_name;
    const std::vector<uint16_t>& wanted;
    ml_language_list& languages;
    bool probe_only;
    ml_protected_ids protected_ids;
    bool raw;

    uint8_t st = between_entries;
    std::u16string name;
    std::vector<std::u16string> args;
    std::u16string argument;
    std::u16string ident;
    // Grows across the quoted parts of one entry: before_text clears it at the first opening
    // quote, after_part does not at later ones.
    std::u16string text;
    uint16_t hex = 0;
};

void parser::in_quotes_unit(char16_t u)
{
    if (u == u'\\') {
        st = after_backslash;
    } else if (u == u'\n') {
        // A line end inside quotes counts as the missing closing quote: the text so far is kept,
        // and a further part or the ';' may follow on the next line.
        trace_error_w(format(u"ML: %s(%i): forgotten '\"'?, but found U-%04x\n", file_name, line, uint32_t(u)));
        st = after_part;
    } else if (u == u'"') {
        st = after_part;
    } else {
        append_text(u);
    }
}

void parser::escape_unit(char16_t u)
{
    st = in_quotes;
    switch (u) {
    case u'\n': return;   // the quoted part goes on with the next line
    case u'"': append_text(u'"'); return;
    case u'\'': append_text(u'\''); return;
    case u'\\': append_text(u'\\'); return;
    case u'a': append_text(0x07); return;
    case u'b': append_text(0x08); return;
    case u'f': append_text(0x0C); return;
    case u'n': append_text(0x0A); return;
    case u'r': append_text(0x0D); return;
    case u't': append_text(0x09); return;
    case u'v': append_text(0x0B); return;
    case u'x':
        hex = 0;
        st = hex_escape;
        return;
    default:
        // Reported, and the entry goes on with '?' in its place.
        trace_error_w(format(u"ML: %s(%i): unknown escape char U-%04x\n", file_name, line, uint32_t(u)));
        append_text(u'?');
        return;
    }
}

void parser::feed(char16_t u)
{
    switch (st) {
    case between_entries:
        if (is_white(u)) {
        } else if (u == u'/') {
            st = skip_line;
        } else if (u == u'#') {
            name.clear();
            st = directive_name;
        } else if (is_letter(u) || u == u'_' || u == u'-') {
            ident.assign(1, u);
            st = identifier;
        } else {
            error(u"ML: %s(%i): expected identifier, '#' or '/', but found U-%04x\n", u);
        }
        return;
    case skip_line:
        if (u == u'\n') st = between_entries;
        return;
    case entry_comment:
        if (u == u'\n') st = after_part;
        return;
    case directive_name:
        if (is_letter(u) || is_digit(u)) {
            if (name.size() < engine.max_directive_name) name += u;
        } else if (is_white(u) && u != u'\n') {
            args.clear();
            argument.clear();
            st = directive_args;
        } else {
            // A directive without arguments has no blank before its line end:
            // this consumes the LF, so the next line is skipped as well.
            error(u"ML: %s(%i): expected space, but found U-%04x\n", u);
        }
        return;
    case directive_args:
        if (u == u'\n') {
            // The line end also ends the last argument, so it is added before the call:
            // "#fallback0 0x0409" arrives as name "fallback0" with the one argument "0x0409".
            end_argument();
            st = between_entries;
            engine.parse_directive(name, args, languages, file_name, line);
        } else if (is_white(u)) {
            end_argument();
        } else if (argument.size() < engine.max_argument_length) {
            argument += u;
        }
        return;
    case identifier:
        if (is_letter(u) || is_digit(u) || u == u'_' || u == u'-') {
            if (ident.size() < engine.max_identifier_length) ident += u;
        } else if (is_white(u)) {
            st = before_equals;
        } else if (u == u'=') {
            st = before_text;
        } else {
            error(u"ML: %s(%i): expected space or '=', but found U-%04x\n", u);
        }
        return;
    case before_equals:
        if (is_white(u)) {
        } else if (u == u'=') {
            st = before_text;
        } else {
            error(u"ML: %s(%i): expected '=', but found U-%04x\n", u);
        }
        return;
    case before_text:
        if (is_white(u)) {
        } else if (u == u'"') {
            text.clear();
            st = in_quotes;
        } else {
            error(u"ML: %s(%i): expected '\"', but found U-%04x\n", u);
        }
        return;
    case in_quotes:
        in_quotes_unit(u);
        return;
    case after_backslash:
        escape_unit(u);
        return;
    case hex_escape:
        // Any number of hex digits is taken and the low 16 bits are kept: \x12345 gives 0x2345.
        // The first other unit ends the escape and is then handled as quoted text, so a quote
        // still closes the part. To put a letter b after \x41, start a new part: "\x41" "b" gives
        // "Ab", while "\x41b" is the single unit 0x041B.
        if (int d = hex_value(u); d >= 0) {
            hex = uint16_t(hex * 16 + d);
        } else {
            append_text(hex);
            st = in_quotes;
            in_quotes_unit(u);
        }
        return;
    case after_part:
        if (is_white(u)) {
        } else if (u == u'"') {
            st = in_quotes;
        } else if (u == u'/') {
            st = entry_comment;
        } else if (u == u';') {
            st = between_entries;
            // The entry reaches the engine only here, at its ';', so one broken off by an error
            // stores nothing.
            engine.store_string(ident, text, wanted, languages, file_name, line, probe_only, protected_ids, raw);
        } else {
            error(u"ML: %s(%i): expected ';' or '\"', but found U-%04x\n", u);
        }
        return;
    }
}

// A directive's number: "0x" (either case) and hex digits, else decimal;
// no digits give 0, and the value is kept to 16 bits.
uint16_t directive_value(std::u16string_view arg)
{
    if (arg.size() >= 2 && arg[0] == u'0' && (arg[1] == u'x' || arg[1] == u'X'))
        return uint16_t(wsv_to_int_b(arg.substr(2), false));
    return uint16_t(wsv_to_uint(arg, false));
}

bool is_protected(const std::u16string& identifier, ml_protected_ids protected_ids)
{
    // A null list protects nothing. A list that is given must end with a null pointer, as the loop
    // has no other bound.
    if (protected_ids == nullptr) return false;
    const std::string narrow = to_multibyte(cp_acp, identifier);
    for (ml_protected_ids p = protected_ids; *p != nullptr; ++p) {
        const std::string_view listed = *p;
        if (strnicmp_len(narrow.data(), narrow.size(), listed.data(), listed.size()) == 0) return true;
    }
    return false;
}

size_t position_in(const std::vector<uint16_t>& wanted, uint16_t id)
{
    // An absent id yields wanted.size(), which ranks behind every wanted language.
    return size_t(std::find(wanted.begin(), wanted.end(), id) - wanted.begin());
}

}  // namespace

bool ML::load(std::u16string_view file_name, const std::vector<uint16_t>& wanted, ml_language_list& languages,
              bool probe_only, ml_protected_ids protected_ids, bool raw)
{
    // The list describes one file and starts empty, while strings is left alone: texts from
    // several files gather there, and load_with_oem empties it before the first.
    languages.clear();
    uni_file file;
    if (!file.open(file_name, open_binary, share_read)) {
        trace_error_w(format(u"ML: error opening file %s\n", file_name));
        return false;
    }
    parser p(*this, file_name, wanted, languages, probe_only, protected_ids, raw);
    std::u16string line;
    while (file.read_line_w(line)) {
        ++p.line;
        for (char16_t u : line)
            p.feed(u);
        // Directives, comments and skipped lines end on a line feed, so one is fed after each
        // line, even a last line that has none in the file.
        p.feed(u'\n');
    }
    // After that final line feed a directive is finished or skipped, so what is still open here is
    // an entry without its ';', which is not stored. The result is true even so; false means that
    // the file could not be opened.
    if (p.state_now() >= entry_comment)
        trace_error_w(format(u"ML: %s(%i): file short?\n", file_name, p.line));
    file.close();
    return true;
}

bool ML::parse_directive(std::u16string_view name, const std::vector<std::u16string>& args,
                         ml_language_list& languages, std::u16string_view file_name, uint32_t line)
{
    if (args.empty()) return false;
    const uint16_t value = directive_value(args[0]);
    constexpr std::u16string_view fallback = u"fallback";
    if (name == u"language") {
        languages.add_language(value);
        return true;
    }
    if (name.substr(0, fallback.size()) == fallback || name == u"charset") {
        ml_language* current = languages.current();
        if (current == nullptr) {
            trace_error_w(format(u"ML: %s(%i): no language specified\n", file_name, line));
            return false;
        }
        if (name == u"charset") {
            current->charset = value;
            return true;
        }
        const uint32_t n = wsv_to_uint(name.substr(fallback.size()), false);
        // Fallbacks are numbered from 0 and must come in order: after #language, ids holds one
        // element, so n must be 0, then 1 once it holds two. The 64-bit sum keeps 0xFFFFFFFF + 1
        // from wrapping to 0.
        if (uint64_t(n) + 1 != current->ids.size()) {
            trace_error_w(format(u"ML: %s(%i): fallbackid out of sequence\n", file_name, line));
            return false;
        }
        current->ids.push_back(value);
        return true;
    }
    if (name == u"googleid" || name == u"deeplid" || name == u"glossaryid") return true;
    trace_error_w(format(u"ML: %s(%i): unknown directive '#%s'\n", file_name, line, name));
    return false;
}

bool ML::store_string(const std::u16string& identifier, const std::u16string& text,
                      const std::vector<uint16_t>& wanted, ml_language_list& languages,
                      std::u16string_view file_name, uint32_t line, bool probe_only,
                      ml_protected_ids protected_ids, bool raw)
{
    ml_language* current = languages.current();
    // Done before the probe_only return, so that a listing also learns a language's name from its
    // own entry. A name that the system supplied is kept.
    if (identifier == u"language" && !text.empty() && current != nullptr && current->name == u"unknown language")
        current->name = text;
    if (probe_only) return true;
    auto found = strings.find(identifier);
    const uint16_t existing = found == strings.end() ? 0 : found->second.language_id;
    if (current == nullptr || current->ids.empty()) return false;   // before any #language
    if (wanted.empty()) return false;
    if (is_protected(identifier, protected_ids)) return true;
    // A lower position is a stronger preference. With wanted {0x0407, 0x0409} and a stored 0x0409
    // text (e = 1), a 0x0407 entry has c = 0 and replaces it. A second 0x0409 entry has c = 1 and
    // is ignored, so at equal rank the file read first wins. A language outside the list has c = 2
    // and is skipped.
    const size_t c = position_in(wanted, current->ids.front());
    const size_t e = position_in(wanted, existing);
    if (c >= wanted.size() || c >= e) return true;   // not wanted, or not more preferred than the stored text
    std::u16string stored = text;
    // Tags go before the marker test, so a marker that followed a removed start tag is now at the
    // front and is recognised. With raw set the tags stay, but a leading marker is still removed.
    if (!raw) strip_notranslate_tags(stored);
    bool machine = false;
    if (stored.compare(0, machine_marker.size(), machine_marker) == 0) {
        stored.erase(0, machine_marker.size());
        machine = true;
    }
    // Inserted after the checks, so that a rejected entry does not make has_string true.
    if (found == strings.end()) found = strings.emplace(identifier, ml_string{}).first;
    found->second.text = std::move(stored);
    found->second.machine_translated = machine;
    found->second.language_id = current->ids.front();
    return true;
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
