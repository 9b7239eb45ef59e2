// driver_cons_json.h: the driver's connection list ("@cons") as a JSON array
// of ping destinations, and the splitters of its text table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace web {

// Append the pieces of the text between separators, each trimmed of ASCII
// white space at both ends; no piece is empty.
void split_lines(std::u16string_view text, std::vector<std::u16string_view>& out);
void split_words(std::u16string_view text, std::vector<std::u16string_view>& out);

// The array of {"t","d","p","rx","tx"} objects, one per five-word line of the
// driver's reply; out is left empty when the command fails.
void driver_cons_json(std::string& out);
// The same from a reply already received.
std::string cons_reply_json(std::u16string reply);

}  // namespace web
