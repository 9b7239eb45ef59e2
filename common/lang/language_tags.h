// language_tags.h: short language tags ("de", "en-gb", "sr-ba-latn") of
// Windows language ids, for naming a language to a web service or in a web
// address.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace cl {

struct language_tags {
    // Filled with the table.
    language_tags();

    std::map<uint16_t, std::u16string> tags;
    std::u16string default_tag = u"en";

    // The tag of an id, else of the same primary language with sublanguage
    // 1, else of the first id of the same primary language; false with tag
    // unchanged when the primary language has none.
    bool tag_of(uint16_t id, std::u16string& tag) const;
    // The tag of the system's default language, else default_tag.
    std::u16string current() const;
};

// A record filled with the table (the same as a constructed one).
language_tags language_tags_init();
// The process's table, built on first use.
const language_tags& language_table();

}  // namespace cl
