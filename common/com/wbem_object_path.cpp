// wbem_object_path.cpp: WMI object paths cut into tokens (quoted texts with
// escapes, separator characters, words) and read as a class with its keys.
#include "common/com/wbem_provider.h"

#if !KORVALUNE_KERNEL

namespace cl {

namespace {

// Slash, hyphen and underscore are absent, so they stay inside words. The full stop is present: an
// unquoted 1.5 becomes three tokens, and such a value must be quoted in a path.
constexpr std::u16string_view separators = u"!@#$%^&*()+=[]{}|\\;\"'<>,.:?";

bool is_blank(char16_t u) { return u == u' ' || (u >= 9 && u <= 13); }

// The quoted flag keeps text and syntax apart: a quoted "=" is a value and never matches is() or
// is_separator().
struct token {
    std::u16string text;
    bool quoted = false;
    bool is(std::u16string_view s) const { return !quoted && text == s; }
    bool is_separator() const { return !quoted && text.size() == 1 && separators.find(text[0]) != separators.npos; }
};

char16_t escaped(char16_t u)
{
    switch (u) {
    case u'a': return 7;
    case u'b': return 8;
    case u'f': return 12;
    case u'n': return 10;
    case u'r': return 13;
    case u't': return 9;
    case u'v': return 11;
    // Covers the escaped quote and the escaped backslash, which stand for themselves.
    default: return u;
    }
}

std::vector<token> tokens_of(std::u16string_view path)
{
    std::vector<token> tokens;
    std::u16string current;
    // Ends the word collected so far. An empty one adds no token, so neighbouring separators and
    // blanks leave no gaps in the list.
    auto end_current = [&] {
        size_t b = 0, e = current.size();
        while (b < e && is_blank(current[b]))
            ++b;
        while (e > b && is_blank(current[e - 1]))
            --e;
        if (e > b) tokens.push_back({current.substr(b, e - b), false});
        current.clear();
    };
    for (size_t i = 0; i < path.size(); ++i) {
        const char16_t u = path[i];
        if (u == u'"' || u == u'\'') {
            end_current();
            std::u16string quoted;
            // Only the quote character that opened the text closes it, so "it's" is one token. An
            // escaped quote is consumed in the body and never reaches the loop's test.
            for (++i; i < path.size() && path[i] != u; ++i) {
                if (path[i] == u'\\' && i + 1 < path.size()) ++i, quoted += escaped(path[i]);
                else quoted += path[i];
            }
            // Added even when empty, so Class="" still has a value token.
            tokens.push_back({std::move(quoted), true});
        } else if (is_blank(u)) {
            end_current();
        } else if (separators.find(u) != separators.npos) {
            end_current();
            tokens.push_back({std::u16string(1, u), false});
        } else {
            current += u;
        }
    }
    end_current();
    return tokens;
}

}  // namespace

// Found keys are appended to the vectors, and some may be there already when a later part fails.
// Callers pass empty vectors and use them only after true.
bool wbem_provider::parse_object_path(std::u16string_view path, std::u16string& class_name,
                                      std::vector<std::u16string>& key_names,
                                      std::vector<std::u16string>& key_values) const
{
    const std::vector<token> t = tokens_of(path);
    size_t i = 0;
    if (t.size() >= 2 && t[1].is(u":")) {
        if (t[0].text != namespace_name) return false;
        i = 2;
    }
    if (i >= t.size() || t[i].is_separator()) return false;
    class_name = t[i].text;
    auto entry = classes.find(class_name);
    if (entry == classes.end()) return false;
    ++i;
    // A class name alone is refused, since the path has to identify one instance.
    if (i >= t.size()) return false;
    if (t[i].is(u"=")) {
        const std::vector<wbem_property>& props = entry->second.properties;
        const wbem_property* key = nullptr;
        size_t keys = 0;
        for (const wbem_property& p : props)
            if (p.type & wbem_key_property) ++keys, key = key ? key : &p;
        if (keys > 1 || props.empty()) return false;
        // The short form names no key, so the class must have at most one. Without a key property
        // the first property takes that role.
        key_names.push_back(key ? key->name : props.front().name);
        // Exactly one token may follow the equals sign.
        if (i + 2 != t.size()) return false;
        key_values.push_back(!path.empty() && path.back() == u'@' ? std::u16string() : t[i + 1].text);
        return true;
    }
    if (!t[i].is(u".")) return false;
    ++i;
    // Each round takes name, equals sign and value. For C.a=1,b=2 the index goes from 2 to 5,
    // passes the comma to 6 and reaches 9, the token count. A comma with nothing behind it is
    // refused.
    for (;;) {
        if (i + 3 > t.size() || !t[i + 1].is(u"=")) return false;
        key_names.push_back(t[i].text);
        key_values.push_back(t[i + 2].text);
        i += 3;
        if (i == t.size()) return true;
        if (!t[i].is(u",") || i + 1 >= t.size()) return false;
        ++i;
    }
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
