// secret_compare.h: comparing a presented secret (a password) with the one
// held, in a time that does not tell how much of it matched.
#pragma once

#include <string_view>

namespace cl {

// True when a and b hold the same bytes. Both are hashed first and the
// digests compared in constant time, so neither the position of the first
// difference nor the held secret's length shows in the time taken.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace cl
