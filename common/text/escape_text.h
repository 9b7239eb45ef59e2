// escape_text.h: text from outside (names from packets, program file names)
// as listings show it: what may not stand there raw becomes '\' and three
// decimal digits of its code, the zone-file form of DNS names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cl {

// Each byte that keep() refuses escaped.
std::string escape_bytes(std::string_view text, bool (*keep)(uint8_t));

// A program's image name for a listing: control characters (C0, DEL, C1)
// escaped, so that a file name can neither end a row nor drive the
// terminal; blanks, letters of every script and the '\' of a path stay.
std::u16string program_name_text(std::u16string_view name);

}  // namespace cl
