// skin_key.h: the test that the file part of a remote skin's key (the key
// without "skins\") stays inside the install folder.
#pragma once

#include <string_view>

namespace web {

// False for an empty part, one that begins with a separator, holds a colon
// (a drive or a stream) or a NUL, or has a segment of dots and blanks with
// two dots or more (a parent folder, also as the file system trims it);
// both "\" and "/" separate segments.
bool skin_key_stays_inside(std::u16string_view rest);

}  // namespace web
