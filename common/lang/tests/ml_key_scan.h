// ml_key_scan.h: the language texts a program's sources ask for, read from
// the sources themselves, for the tests that hold them against the language
// files a program ships. A text is asked for by a literal identifier given
// to ML's get or lookup, to a function that hands one of its const char*
// parameters on to such a call (found in the sources, to any depth), or by a
// variable or table of literals that such a call is given.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/lang/ml.h"
#include "platform/machine/test_root.h"

namespace ml_key_scan {

// One asked-for text and the first place that asks for it.
struct asked {
    std::string key;
    std::string place;   // file:line, the file from the folder that holds the program's
};

namespace detail {

inline bool word_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The end of the string or character literal that starts at `at`.
inline size_t literal_end(const std::string& t, size_t at)
{
    const char quote = t[at];
    size_t i = at + 1;
    while (i < t.size() && t[i] != quote) i += t[i] == '\\' ? 2 : 1;
    return std::min(i, t.size() - 1);
}

// The text with its comments blanked out, line breaks kept.
inline std::string without_comments(const std::string& t)
{
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size();) {
        if (t[i] == '"' || t[i] == '\'') {
            const size_t end = literal_end(t, i);
            out.append(t, i, end + 1 - i);
            i = end + 1;
        } else if (t.compare(i, 2, "//") == 0) {
            while (i < t.size() && t[i] != '\n') ++i;
        } else if (t.compare(i, 2, "/*") == 0) {
            const size_t end = std::min(t.find("*/", i + 2), t.size() - 2);
            out.append(size_t(std::count(t.begin() + long(i), t.begin() + long(end), '\n')), '\n');
            i = end + 2;
        } else {
            out += t[i++];
        }
    }
    return out;
}

// The position of the bracket that closes the one at `open`.
inline size_t closing(const std::string& t, size_t open)
{
    const char o = t[open], c = o == '(' ? ')' : o == '[' ? ']' : '}';
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (t[i] == '"' || t[i] == '\'') i = literal_end(t, i);
        else if (t[i] == o) ++depth;
        else if (t[i] == c && --depth == 0) return i;
    }
    return t.size();
}

// The arguments of a call, split at the commas outside brackets.
inline std::vector<std::string> arguments(const std::string& a)
{
    std::vector<std::string> parts(1);
    int depth = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == '"' || a[i] == '\'') {
            const size_t end = literal_end(a, i);
            parts.back().append(a, i, end + 1 - i);
            i = end;
            continue;
        }
        if (a[i] == '(' || a[i] == '[' || a[i] == '{') ++depth;
        if (a[i] == ')' || a[i] == ']' || a[i] == '}') --depth;
        if (a[i] == ',' && depth == 0) parts.emplace_back();
        else parts.back() += a[i];
    }
    return parts;
}

inline std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e + 1 - b);
}

inline bool identifier(std::string_view s)
{
    return !s.empty() && !std::isdigit(static_cast<unsigned char>(s[0])) &&
           std::all_of(s.begin(), s.end(), word_char);
}

// True when `name` stands at `at` as a whole word (a name of the form
// "ml.get" may follow "cl::", any other may follow "." or "->").
inline bool word_at(const std::string& t, size_t at, const std::string& name)
{
    if (t.compare(at, name.size(), name) != 0) return false;
    if (at + name.size() < t.size() && word_char(t[at + name.size()])) return false;
    if (at == 0) return true;
    const char before = t[at - 1];
    return !word_char(before) && (before != ':' || name.find('.') != std::string::npos);
}

// Every call of `name` in t: its offset and its argument text.
inline std::vector<std::pair<size_t, std::string>> calls(const std::string& t, const std::string& name)
{
    std::vector<std::pair<size_t, std::string>> out;
    for (size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + 1)) {
        if (!word_at(t, at, name)) continue;
        size_t open = at + name.size();
        while (open < t.size() && (t[open] == ' ' || t[open] == '\n')) ++open;
        if (open >= t.size() || t[open] != '(') continue;
        const size_t close = closing(t, open);
        if (close < t.size()) out.emplace_back(at, t.substr(open + 1, close - open - 1));
    }
    return out;
}

// The literal identifiers ("name" or u"name") in a piece of code.
inline std::vector<std::string> literal_words(const std::string& code)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < code.size(); ++i) {
        if (code[i] != '"') continue;
        const size_t end = literal_end(code, i);
        const std::string word = code.substr(i + 1, end - i - 1);
        if (!word.empty() && std::islower(static_cast<unsigned char>(word[0])) && identifier(word)) out.push_back(word);
        i = end;
    }
    return out;
}

// A function or lambda defined in t: its name, parameters and body.
struct definition {
    std::string name;
    std::vector<std::string> parameters;
    std::string body;
};

inline std::vector<definition> definitions(const std::string& t)
{
    std::vector<definition> out;
    for (size_t open = t.find('('); open != std::string::npos; open = t.find('(', open + 1)) {
        // The name: an identifier before the bracket, or before "= [...]" of a lambda.
        size_t end = open;
        while (end > 0 && t[end - 1] == ' ') --end;
        if (end > 0 && t[end - 1] == ']') {
            size_t depth = 0, i = end;
            while (i > 0) {
                --i;
                if (t[i] == ']') ++depth;
                if (t[i] == '[' && --depth == 0) break;
            }
            end = i;
            while (end > 0 && t[end - 1] == ' ') --end;
            if (end == 0 || t[end - 1] != '=') continue;
            --end;
            while (end > 0 && t[end - 1] == ' ') --end;
        }
        size_t begin = end;
        while (begin > 0 && word_char(t[begin - 1])) --begin;
        if (begin == end) continue;
        const size_t close = closing(t, open);
        if (close >= t.size()) continue;
        // After the parameters: qualifiers or a return type, then the body.
        size_t at = close + 1;
        while (at < t.size() && t[at] != '{' && t[at] != ';' && t[at] != '(' && t[at] != ')' && t[at] != ',' &&
               t[at] != '=')
            ++at;
        if (at >= t.size() || t[at] != '{') continue;
        definition d{t.substr(begin, end - begin), arguments(t.substr(open + 1, close - open - 1)),
                     t.substr(at, closing(t, at) - at)};
        out.push_back(std::move(d));
    }
    return out;
}

// The name a parameter declares when it is a narrow text ("const char* x").
inline std::string text_parameter(const std::string& p)
{
    const std::string s = trimmed(p);
    if (s.rfind("const char", 0) != 0 || s.find('*') == std::string::npos) return {};
    std::string name = trimmed(s.substr(s.rfind('*') + 1));
    return identifier(name) ? name : std::string();
}

inline bool mentions(const std::string& code, const std::string& name)
{
    for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1))
        if ((at == 0 || !word_char(code[at - 1])) &&
            (at + name.size() >= code.size() || !word_char(code[at + name.size()])))
            return true;
    return false;
}

}  // namespace detail

// The sources of a program: every .cpp and .h below the folders, tests and
// fuzz targets left out; each with its comments blanked.
inline std::map<std::string, std::string> program_sources(const std::vector<std::filesystem::path>& folders)
{
    std::map<std::string, std::string> out;
    for (const std::filesystem::path& folder : folders)
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
            const std::string path = e.path().string();
            if (!e.is_regular_file() || path.find("/tests/") != std::string::npos ||
                path.find("/fuzz/") != std::string::npos)
                continue;
            if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().lexically_relative(folder.parent_path()).string()] =
                detail::without_comments(std::string(std::istreambuf_iterator<char>(in), {}));
        }
    return out;
}

// The functions that take a text's identifier, with the argument positions
// that take it: ML's get and lookup, and every function of the sources that
// hands a const char* parameter on to one of them.
inline std::map<std::string, std::set<size_t>> asking_functions(const std::map<std::string, std::string>& sources)
{
    std::map<std::string, std::set<size_t>> asking{{"ml.get", {0}}, {"ml.lookup", {0}}};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [path, text] : sources)
            for (const detail::definition& d : detail::definitions(text)) {
                std::set<size_t> positions;
                for (size_t i = 0; i < d.parameters.size(); ++i) {
                    const std::string p = detail::text_parameter(d.parameters[i]);
                    if (p.empty()) continue;
                    for (const auto& [callee, taking] : asking)
                        for (const auto& call : detail::calls(d.body, callee)) {
                            const std::vector<std::string> args = detail::arguments(call.second);
                            for (size_t k : taking)
                                if (k < args.size() && detail::mentions(args[k], p)) positions.insert(i);
                        }
                }
                if (positions.empty()) continue;
                std::set<size_t>& known = asking[d.name];
                const size_t before = known.size();
                known.insert(positions.begin(), positions.end());
                grew = grew || known.size() != before;
            }
    }
    return asking;
}

// Every text the sources ask for, in key order.
inline std::vector<asked> keys_asked(const std::map<std::string, std::string>& sources)
{
    const std::map<std::string, std::set<size_t>> asking = asking_functions(sources);
    std::map<std::string, std::string> found;
    for (const auto& [path, text] : sources)
        for (const auto& [name, taking] : asking)
            for (const auto& [at, args_text] : detail::calls(text, name)) {
                const std::string place =
                    path + ":" + std::to_string(1 + std::count(text.begin(), text.begin() + long(at), '\n'));
                const std::vector<std::string> args = detail::arguments(args_text);
                for (size_t k : taking) {
                    if (k >= args.size()) continue;
                    for (const std::string& w : detail::literal_words(args[k])) found.emplace(w, place);
                    // A variable or table: the literals given to it in this file,
                    // following one name given to another.
                    std::string arg = detail::trimmed(args[k]);
                    std::vector<std::string> names;
                    const size_t word_end = size_t(std::find_if_not(arg.begin(), arg.end(), detail::word_char) - arg.begin());
                    if (word_end > 0 && (word_end == arg.size() || arg[word_end] == '['))
                        names.push_back(arg.substr(0, word_end));
                    std::set<std::string> seen;
                    while (!names.empty()) {
                        const std::string v = names.back();
                        names.pop_back();
                        if (!detail::identifier(v) || !seen.insert(v).second) continue;
                        for (size_t at2 = text.find(v); at2 != std::string::npos; at2 = text.find(v, at2 + 1)) {
                            if (!detail::word_at(text, at2, v) || (at2 > 0 && text[at2 - 1] == '.')) continue;
                            size_t i = at2 + v.size();
                            while (i < text.size() && (text[i] == ' ' || text[i] == '[')) {
                                if (text[i] == '[') i = detail::closing(text, i);
                                ++i;
                            }
                            if (i >= text.size() || text[i] != '=' || (i + 1 < text.size() && text[i + 1] == '='))
                                continue;
                            size_t end = i + 1;
                            for (int depth = 0; end < text.size() && !(text[end] == ';' && depth == 0); ++end) {
                                if (text[end] == '"') end = detail::literal_end(text, end);
                                else if (text[end] == '{' || text[end] == '(') ++depth;
                                else if (text[end] == '}' || text[end] == ')') --depth;
                            }
                            const std::string value = text.substr(i + 1, end - i - 1);
                            for (const std::string& w : detail::literal_words(value)) found.emplace(w, place);
                            const std::string other = detail::trimmed(value);
                            const size_t other_end =
                                size_t(std::find_if_not(other.begin(), other.end(), detail::word_char) - other.begin());
                            if (other_end > 0 && (other_end == other.size() || other[other_end] == '['))
                                names.push_back(other.substr(0, other_end));
                        }
                    }
                }
            }
    std::vector<asked> out;
    for (const auto& [key, place] : found) out.push_back({key, place});
    return out;
}

// The asked texts that a shipped language file does not define, read as the
// programs read it (its English texts); `translated_only` names the texts
// that only a translation carries (its translator's name and note).
inline std::vector<asked> missing_from(const std::vector<asked>& texts, const std::filesystem::path& shipped,
                                       const std::set<std::string>& translated_only)
{
    machine::test_root root;
    std::filesystem::copy_file(shipped, root.path() / "c" / "shipped.txt");
    cl::ML engine;
    cl::ml_language_list languages;
    std::vector<asked> out;
    if (!engine.load(u"C:\\shipped.txt", {0x409}, languages, false, nullptr, false)) return texts;
    for (const asked& a : texts)
        if (!translated_only.count(a.key) && !engine.has_string(std::u16string(a.key.begin(), a.key.end())))
            out.push_back(a);
    return out;
}

}  // namespace ml_key_scan
