// notranslate.h: span tags that translators put around text not to be
// translated, found and removed from stored language texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cl {

// The expressions the tags are found with, as ECMAScript would read them:
// span_start_tag "(<span.*?>)", span_end_tag "(</span>)". They are matched
// by hand, in one pass without recursion: a library regex engine recurses
// per unit of ".*?" and runs out of stack on the long texts a file may hold.
enum class span_expression { span_start_tag, span_end_tag };

// All matches left to right (each search starts at the end of the previous
// match): position in units and the matched text. True when there is one.
bool rxfind(std::u16string_view text, span_expression expression,
            std::vector<std::pair<size_t, std::u16string>>& matches);

// True when the whole start tag matches
// <span.*?\stranslate\s*?=\s*?"no".*?> ('.' is any unit but CR and LF, \s a
// blank: TAB, LF, VT, FF, CR or space).
bool is_notranslate_span(std::u16string_view start_tag);

// Removes the start and end tags of translate="no" spans; the text between
// stays, other spans keep their tags.
void strip_notranslate_tags(std::u16string& text);

}  // namespace cl
