// ml_lookup.cpp: the engine's lookups by identifier (narrow ones may carry
// the key marker), variable expansion and the web variables; the program's
// engine object.
#include "common/lang/ml.h"

#if !KORVALUNE_KERNEL

#include <algorithm>
#include <iterator>

#include "common/text/convert.h"

namespace cl {

// The shared engine object that ml_init_language loads.
ML ml;

std::u16string ML::get(std::string_view identifier)
{
    uint32_t found_language = 0;
    bool machine_translated = false;
    return lookup_narrow(identifier, found_language, machine_translated);
}

std::u16string ML::lookup_narrow(std::string_view identifier, uint32_t& found_language, bool& machine_translated)
{
    // The marker compares like strncmp: a NUL in the identifier ends it.
    size_t n = 0;
    const size_t compared = std::min(key_prefix_length, sizeof ml_key_marker - 1);
    while (n < compared && n < identifier.size() && identifier[n] == ml_key_marker[n] && identifier[n] != '\0')
        ++n;
    // When n reaches compared, the identifier is at least that long, so substr cannot throw. A
    // compared length of 0 counts any identifier as marked and removes nothing.
    const bool marked = compared == 0 || n == compared;
    std::string_view key = marked ? identifier.substr(compared) : identifier;
    // Identifiers are ASCII as a rule: those are widened unit by unit on the
    // stack; any other goes through the ANSI code page.
    char16_t units[128];
    if (key.size() <= std::size(units)
        && std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::copy(key.begin(), key.end(), units);
        return lookup(std::u16string_view(units, key.size()), found_language, machine_translated);
    }
    return lookup(to_wide_n(cp_acp, key.data(), uint32_t(key.size())), found_language, machine_translated);
}

std::u16string ML::lookup(std::u16string_view identifier, uint32_t& found_language, bool& machine_translated)
{
    auto it = strings.find(identifier);
    if (it == strings.end()) {
        found_language = 0;
        // A missing text gives a visible message with the identifier, not an empty string. Callers
        // that must tell the cases apart ask has_string first, as build_web_urls does.
        return u"*** ml: String not found [name='" + std::u16string(identifier) + u"']";
    }
    found_language = it->second.language_id;
    machine_translated = it->second.machine_translated;
    // Expansion works on a copy, so the stored text keeps its % names and a later set_variable
    // shows in the next lookup.
    std::u16string text = it->second.text;
    expand_variables(text);
    return text;
}

std::u16string ML::lookup(std::u16string_view identifier)
{
    uint32_t found_language = 0;
    bool machine_translated = false;
    return lookup(identifier, found_language, machine_translated);
}

bool ML::has_string(std::u16string_view identifier) const
{
    return strings.find(identifier) != strings.end();
}

void ML::set_variable(std::u16string_view name, std::u16string_view value)
{
    auto it = variables.find(name);
    if (it == variables.end()) it = variables.emplace(std::u16string(name), std::u16string()).first;
    it->second = value;
}

std::u16string ML::get_variable(std::u16string_view name) const
{
    auto it = variables.find(name);
    return it == variables.end() ? std::u16string() : it->second;
}

// With a variable p set to "XY", the text "a%pb" gives q = 1 and becomes "aXYb", and the scan goes
// on at 3. Moving past the value means that a % inside it is not expanded again. A % with no known
// name after it stays as it is.
void ML::expand_variables(std::u16string& text) const
{
    size_t p = 0;
    while (!text.empty() && p < text.size()) {
        const size_t q = text.find(u'%', p);
        if (q == std::u16string::npos) return;
        p = q + 1;
        // Descending order of names: "url" is tried before "u".
        for (auto it = variables.rbegin(); it != variables.rend(); ++it) {
            const std::u16string& name = it->first;
            if (text.size() >= q + 1 + name.size() && text.compare(q + 1, name.size(), name) == 0) {
                text.replace(q, name.size() + 1, it->second);
                p = q + it->second.size();
                break;
            }
        }
    }
}

// Order counts, since lookup expands a text with the variables set so far: htm_prefix may use %w,
// for example. The % variable comes first so that "%%" yields a single %. Values are fixed at this
// moment, so newly loaded texts call for another run, as load_with_oem does after its extra files.
// A variable whose text is absent keeps its former value.
void ML::build_web_urls()
{
    set_variable(u"%", u"%");
    if (has_string(u"product")) set_p_variable(lookup(u"product"));
    if (has_string(u"webbase")) set_variable(u"w", lookup(u"webbase"));
    if (has_string(u"htm_prefix")) set_variable(u"h", lookup(u"htm_prefix"));
    if (has_string(u"htm_prefix") && has_string(u"htm_lang_prefix"))
        set_variable(u"url", lookup(u"htm_prefix") + lookup(u"htm_lang_prefix"));
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
