// ini_file_object.cpp: the members of the ini file object.
#include "demon/automation/ini_file_object.h"

#include "common/ini/ini_line.h"
#include "demon/automation/config_object.h"
#include "demon/automation/dispatch_values.h"
#include "demon/main/tray_state.h"

namespace demon {

namespace {

// Gives scripts access to ini files in the program-data folder in two ways. After open has chosen
// a file and section, the members work on a cached file, with a list of the section's lines kept
// for access by index; open, put_value and delete_section rebuild that list. The query, set and
// del members instead name file, section and key in each call and leave the opened file and its
// list alone. Failed writes are sorted into names or values the ini format refuses and files that
// could not be written.
bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

// Returns a view into the argument, so the text behind it must outlive the result. Text of blanks
// alone becomes empty.
std::u16string_view trimmed(std::u16string_view s)
{
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The names and value of a write as the ini files take them.
bool writable(std::u16string_view section, std::u16string_view key, std::u16string_view value)
{
    // Asked after a write to explain a failure: false leads to E_INVALIDARG, true to E_FAIL. It
    // has no effect on a write that succeeded.
    return cl::ini_section_writable(section) && cl::ini_key_writable(key) && cl::ini_value_writable(value);
}

// The uncached file of a name below the program-data folder; false for a
// name that would leave it.
bool direct_file(std::u16string_view name, cl::ini_file& file)
{
    // The name is checked before it is joined to the folder; if it is refused, file is left
    // without a path and must not be used.
    if (!ini_file_ole::inside_data_folder(name)) return false;
    file.set_file(tray().data_dir + std::u16string(name), false);
    return true;
}

}  // namespace

ini_file_ole* make_ini_file_object()
{
    auto* object = new ini_file_ole;
    typed_setup(object, iid_i_ini_file);
    return object;
}

ini_file_ole::~ini_file_ole() { ini.close(); }

std::u16string_view ini_file_ole::file_name_part(std::u16string_view name)
{
    // Cuts after the last separator or colon, so "..\x\a.ini" and "c:a.ini" both give "a.ini". A
    // name that ends in a separator gives an empty text.
    const size_t cut = name.find_last_of(u"\\/:");
    return cut == std::u16string_view::npos ? name : name.substr(cut + 1);
}

bool ini_file_ole::inside_data_folder(std::u16string_view name)
{
    // A colon is refused anywhere, since on Windows it marks a drive or a stream. Plain subfolders
    // such as "sub\a.ini" are allowed, unlike in open, which drops the folder part.
    if (name.find(u':') != std::u16string_view::npos) return false;
    if (!name.empty() && (name.front() == u'\\' || name.front() == u'/')) return false;
    size_t start = 0;
    // Looks at each part between separators. For "a\..\b" the parts are "a" at 0 to 1 and ".." at
    // 2 to 4, which ends the search with false; "a..b" is a single part and passes. At the last
    // part end is the size of the name, so start becomes size + 1 and the loop stops.
    while (start <= name.size()) {
        const size_t end = std::min(name.find_first_of(u"\\/", start), name.size());
        if (trimmed(name.substr(start, end - start)) == u"..") return false;
        start = end + 1;
    }
    return true;
}

std::u16string ini_file_ole::json_quote_w(std::u16string_view text)
{
    static constexpr char16_t hex[] = u"0123456789abcdef";
    std::u16string out = u"\"";
    for (char16_t c : text) {
        switch (c) {
        case u'"': out += u"\\\""; break;
        case u'\\': out += u"\\\\"; break;
        case u'\n': out += u"\\n"; break;
        case u'\r': out += u"\\r"; break;
        case u'\t': out += u"\\t"; break;
        default:
            if (c < 0x20) {
                out += u"\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += c;
            }
        }
    }
    return out + u"\"";
}

void ini_file_ole::load_entries()
{
    // Both lists are rebuilt together and stay the same length. An index from before a reload may
    // refer to another line afterwards.
    keys.clear();
    values.clear();
    std::vector<std::u16string> lines;
    ini.get_section_fresh(section, lines, cl::ini_other_lines);
    for (const std::u16string& line : lines) {
        const std::u16string_view l = line;
        const size_t eq = l.find(u'=');
        // Splits at the first "=", so "a = b=c" gives the key "a" and the value "b=c". A line that
        // starts with ";", has no "=" or has nothing before it is kept whole as a key with an
        // empty value, as with "; note=x" or "=5".
        if (!l.starts_with(u';') && eq != std::u16string_view::npos && !trimmed(l.substr(0, eq)).empty()) {
            keys.emplace_back(trimmed(l.substr(0, eq)));
            values.emplace_back(trimmed(l.substr(eq + 1)));
        } else {
            keys.push_back(line);
            values.emplace_back();
        }
    }
}

com::hresult ini_file_ole::open(com::bstr name, com::bstr new_section)
{
    // Only the file-name part counts: open never leaves the folder.
    ini.set_file(tray().data_dir + std::u16string(file_name_part(text_of(name))), false);
    section = text_of(new_section);
    load_entries();
    return com::s_ok;
}

// Counts the lines kept whole as well, so the number can be higher than that of real keys.
com::hresult ini_file_ole::get_length(com::variant* len) { return give_number(int32_t(keys.size()), len); }

com::hresult ini_file_ole::get_key(int32_t index, com::bstr* val)
{
    // An index outside the list gives an empty text and success, not an error.
    return give_text(index >= 0 && size_t(index) < keys.size() ? std::u16string_view(keys[size_t(index)]) : u"", val);
}

com::hresult ini_file_ole::get_value(com::bstr key, com::bstr* val)
{
    std::u16string value;
    // Asks the cached file, not the loaded list. A missing key reads as empty, so a script cannot
    // tell it from a key with an empty value.
    if (!ini.get_string(section, text_of(key), value)) value.clear();
    return give_text(value, val);
}

com::hresult ini_file_ole::put_value(com::bstr key, com::bstr value)
{
    const bool written = ini.put_string(section, text_of(key), text_of(value), true);
    // The list is loaded again even after a refused write, so that get_length and get_key match
    // the file's present state.
    load_entries();
    return ini_write_result(written, writable(section, text_of(key), text_of(value)));
}

com::hresult ini_file_ole::delete_section()
{
    // The section name stays set, so a later put_value still goes to the section of that name.
    ini.delete_section(section);
    load_entries();
    return com::s_ok;
}

com::hresult ini_file_ole::flush()
{
    ini.flush();
    return com::s_ok;
}

// query, set and del work on the file directly, without a cache; a name that
// would leave the program-data folder reads as empty and writes nothing.
com::hresult ini_file_ole::get_query(com::bstr name, com::bstr query_section, com::bstr key, com::bstr* val)
{
    std::u16string value;
    cl::ini_file file;
    // The name check comes first and stops the read of a refused file; a refused name and a
    // missing key give the same empty text.
    if (!direct_file(text_of(name), file) || !file.get_string(text_of(query_section), text_of(key), value))
        value.clear();
    return give_text(value, val);
}

com::hresult ini_file_ole::set(com::bstr name, com::bstr set_section, com::bstr key, com::bstr val)
{
    cl::ini_file file;
    if (!direct_file(text_of(name), file)) return com::s_ok;
    const bool written = file.put_string(text_of(set_section), text_of(key), text_of(val), false);
    return ini_write_result(written, writable(text_of(set_section), text_of(key), text_of(val)));
}

com::hresult ini_file_ole::del(com::bstr name, com::bstr del_section, com::bstr key)
{
    cl::ini_file file;
    if (!direct_file(text_of(name), file)) return com::s_ok;
    const bool done = file.delete_key(text_of(del_section), text_of(key));
    // A delete has no value to check, so the section and key names alone decide between
    // E_INVALIDARG and E_FAIL.
    return ini_write_result(done, cl::ini_text_writable(text_of(del_section)) && cl::ini_text_writable(text_of(key)));
}

com::hresult ini_file_ole::refresh()
{
    // The entry list keeps the earlier load until the next open, put or delete.
    ini.reload_locked();
    return com::s_ok;
}

com::hresult ini_file_ole::get_section_as_json(com::bstr* val)
{
    std::vector<std::u16string> k, v;
    // Reads through the cached file, not the list behind get_key. Entry i of "k" belongs to entry
    // i of "v": the keys a and b with 1 and 2 give {"k":["a","b"],"v":["1","2"]}, and a section
    // without keys gives two empty arrays.
    ini.get_keys_values(section, k, v);
    auto list = [](const std::vector<std::u16string>& items) {
        std::u16string out = u"[";
        for (size_t i = 0; i < items.size(); ++i)
            out += (i ? u"," : u"") + json_quote_w(items[i]);
        return out + u"]";
    };
    return give_text(u"{\"k\":" + list(k) + u",\"v\":" + list(v) + u"}", val);
}

std::span<const com::member_fn> ini_file_ole::members() const
{
    // Must keep the declaration order of the interface, as calls through the type information rely
    // on it.
    static constexpr com::member_fn table[] = {
        com::member<&ini_file_ole::open>,
        com::member<&ini_file_ole::get_length>,
        com::member<&ini_file_ole::get_key>,
        com::member<&ini_file_ole::get_value>,
        com::member<&ini_file_ole::put_value>,
        com::member<&ini_file_ole::delete_section>,
        com::member<&ini_file_ole::flush>,
        com::member<&ini_file_ole::get_query>,
        com::member<&ini_file_ole::set>,
        com::member<&ini_file_ole::del>,
        com::member<&ini_file_ole::refresh>,
        com::member<&ini_file_ole::get_section_as_json>,
    };
    return table;
}

}  // namespace demon
