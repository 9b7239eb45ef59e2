// file_utilities.h: the tray program's small file and name operations: a
// copy that never replaces an existing target, a whole text file read in
// the ANSI code page, and adapter names without a trailing hardware address.
#pragma once

#include <string>

namespace demon {

// Copies source to target unless the target exists (true then, nothing
// copied); with only_if_source_exists a missing source is true as well;
// with clear_read_only the target's read-only attribute goes. False only
// when the copy itself failed.
bool copy_file_checked(std::u16string_view source, std::u16string_view target, bool overwrite,
                       bool only_if_source_exists, bool clear_read_only);
// The whole file converted from the ANSI code page; empty when it does not open.
std::u16string read_welcome_text(std::u16string_view path);
// The name without blanks, six colon-separated hex pairs and blanks at its
// end ("eth 0A:bb:CC:dd:EE:ff " gives "eth"); other names unchanged.
std::u16string strip_trailing_mac(std::u16string_view name);

}  // namespace demon
