// ascii_case.h: copies of narrow and wide text with the ASCII letters a to z
// upper-cased; every other character is left as it is.
#pragma once

#include <string>

namespace cl {

std::string to_upper_ascii(std::string text);
std::u16string to_upper_ascii_w(std::u16string text);

}  // namespace cl
