// update_check.h: the update check of the crash dialog: the published
// release and beta versions from the maker's versions list (a plain-text
// lookup in its XML), compared with the running application's version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cl {

struct app_info {
    std::u16string app_name;   // lower case; empty keeps the check off
    uint32_t app_version = 0;  // "13.10" is 1310
    uint32_t app_build = 0;
};

app_info& crash_app_info();
// Stores the lower-case name, the version number and the build number.
void crash_set_app_info(std::u16string_view name, uint32_t version, uint32_t build);

// True when a newer version is published: kind 0 a release, 1 a beta. Any
// failure (no name, no answer, a status outside 200..399) counts as none.
bool check_for_update(int32_t& kind);

// The comparison on the versions list's text (steps after the fetch).
bool newer_published_version(std::u16string_view versions, int32_t& kind);

struct xml_range {
    int32_t start = -1;   // UTF-16 units; -1 not found
    int32_t length = 0;
};

// The value of an attribute of the element at a "/"-separated path, found by
// plain text search; empty when any step is missing. No entities decoded.
std::u16string simple_xml_value(std::u16string_view text, std::u16string_view path, std::u16string_view attribute);
xml_range simple_xml_find_element(std::u16string_view text, std::u16string_view name, xml_range range);
// The first occurrence at or after start, or -1; an empty searched text
// gives the start when it lies within the text.
int32_t wstring_find_at(std::u16string_view text, std::u16string_view what, int32_t start);
// "13.10" gives 1310, "13.5" 135, "13" 13: the text after the first dot
// read as a number, the part before it shifted by that text's length.
uint32_t parse_version_number(std::u16string_view text);

}  // namespace cl
