// token_fuzz.cpp: the tokenizer over arbitrary command lines with every flag
// combination.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/table/token.h"

// Runs next_token repeatedly over arbitrary UTF-16 text, with flags from the first byte's low
// three bits, then rewinds the cursor for one skip_to_char_class scan.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint32_t flags = data[0] & 7;
    std::u16string text((size - 1) / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data + 1, text.size() * 2);
    const char16_t* cursor = text.c_str();
    std::u16string token;
    // The cap bounds one input's work.
    for (int i = 0; i < 1000 && cl::next_token(cursor, u" \t;\"", flags, token); ++i) {
    }
    cursor = text.c_str();
    cl::skip_to_char_class(cursor, 0x8);
    return 0;
}
