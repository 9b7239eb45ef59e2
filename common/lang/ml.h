// ml.h: the multi-language text engine ML: language files parsed into one
// text per identifier (the most preferred wanted language wins while
// loading), lookups with variable expansion, and the records of the
// languages that files define.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cl {

// One stored text.
struct ml_string {
    std::u16string text;              // escapes done, notranslate tags and the ".#MT#." marker removed
    uint16_t language_id = 0;         // primary id of the section that supplied it
    bool machine_translated = false;
};

// One language that a file defines.
struct ml_language {
    std::u16string name = u"unknown language";
    std::vector<uint16_t> ids;        // its own id first, then its fallbacks in order of preference
    uint16_t charset = 0;
};

// The languages of one or more files in order of first definition, and the
// current one. Languages are only appended; a load clears the whole list.
class ml_language_list {
public:
    std::vector<ml_language> languages;
    std::optional<size_t> current_index;

    void clear();
    ml_language* current();
    // Makes the language with this primary id current, with its fallbacks
    // removed; a new one is appended with the system's name for the id.
    void add_language(uint16_t id);
    // Chooses the language for a requested id (falling back on the system's
    // language, then English, then the first), makes it current and returns
    // its primary id; 0 (and a trace line) when the list has none with ids.
    uint16_t find_language(uint16_t id);
};

// Identifiers that a load must not set: a list of narrow texts ended by a
// null pointer, compared without regard to ASCII case; null for none.
using ml_protected_ids = const char* const*;

// The three bytes before an identifier in the programs' narrow key texts.
inline constexpr char ml_key_marker[] = "\xE6\xB1\xD7";

class ML {
public:
    // Parser limits; a unit past one is dropped without a message.
    uint32_t max_directive_name = 16;
    uint32_t max_directive_args = 2;
    uint32_t max_argument_length = 32;
    uint32_t max_identifier_length = 128;
    uint32_t max_text_length = 16384;
    uint16_t language_id = 0;          // the first wanted id of the latest load_file
    uint16_t charset = 1;              // of the section current at the end of the latest load_file
    size_t key_prefix_length = 3;      // bytes of ml_key_marker that lookup_narrow compares
    // Ordered by UTF-16 units; std::less<> lets a lookup search by a view.
    std::map<std::u16string, std::u16string, std::less<>> variables;
    std::map<std::u16string, ml_string, std::less<>> strings;

    // Parsing one file (the grammar and messages are in ml_parse.cpp). False
    // only when the file cannot be opened; with probe_only nothing is stored
    // and only the languages are collected.
    bool load(std::u16string_view file_name, const std::vector<uint16_t>& wanted, ml_language_list& languages,
              bool probe_only, ml_protected_ids protected_ids, bool raw);
    bool parse_directive(std::u16string_view name, const std::vector<std::u16string>& args,
                         ml_language_list& languages, std::u16string_view file_name, uint32_t line);
    bool store_string(const std::u16string& identifier, const std::u16string& text,
                      const std::vector<uint16_t>& wanted, ml_language_list& languages,
                      std::u16string_view file_name, uint32_t line, bool probe_only,
                      ml_protected_ids protected_ids, bool raw);

    // Lookups. A missing identifier gives "*** ml: String not found
    // [name='...']" and the language id 0.
    std::u16string get(std::string_view identifier);
    std::u16string lookup_narrow(std::string_view identifier, uint32_t& found_language, bool& machine_translated);
    std::u16string lookup(std::u16string_view identifier, uint32_t& found_language, bool& machine_translated);
    std::u16string lookup(std::u16string_view identifier);
    bool has_string(std::u16string_view identifier) const;

    // Variables: '%' and the name in a looked-up text is replaced by the
    // value; the longest name wins and an inserted value is not scanned again.
    void set_variable(std::u16string_view name, std::u16string_view value);
    void set_p_variable(std::u16string_view value) { set_variable(u"p", value); }
    std::u16string get_variable(std::u16string_view name) const;
    void expand_variables(std::u16string& text) const;
    // Sets %, p, w, h and url from the strings product, webbase, htm_prefix
    // and htm_lang_prefix; a variable whose string is missing keeps its value.
    void build_web_urls();

    // The language choice of ml_language_list::find_language, by the
    // engine's name for it.
    static uint16_t find_language(ml_language_list& languages, uint16_t id) { return languages.find_language(id); }

    // Loading (ml_loading.cpp).
    bool load_file(std::u16string_view file_name, const std::vector<uint16_t>& wanted,
                   ml_protected_ids protected_ids, bool raw);
    // The OEM file, the main file and every other file matching the pattern
    // (an empty OEM file name or pattern: none; an empty ini file name: none).
    bool load_with_oem(std::u16string_view main_file, std::u16string_view oem_file, std::u16string_view pattern,
                       const std::vector<uint16_t>& wanted, std::u16string_view product_name,
                       ml_protected_ids protected_ids, std::u16string_view ini_file_name, bool raw);
};

// The program's engine.
extern ML ml;

// The languages that one file defines (with names, fallbacks and character
// sets), stored texts none; false when it cannot be opened.
bool ml_probe_file(std::u16string_view file_name, ml_language_list& languages);
// The languages of the main file and of every file the pattern matches; a
// language that only an extra file defines falls back on English last.
bool ml_list_languages(std::u16string_view main_file, std::u16string_view pattern, ml_language_list& languages);
inline bool ml_load_files(std::u16string_view main_file, std::u16string_view pattern, ml_language_list& languages)
{
    return ml_list_languages(main_file, pattern, languages);
}
// Chooses the language for id among the files and loads it into ml; the
// variable p becomes the product name.
bool ml_init_language(uint16_t id, std::u16string_view main_file, std::u16string_view pattern,
                      std::u16string_view product_name, ml_protected_ids protected_ids);

// The system's default language id (the OS record's language).
uint16_t system_language_id();

}  // namespace cl
