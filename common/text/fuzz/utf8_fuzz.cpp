// utf8_fuzz.cpp: the UTF-8 decoder and the code-page conversions over
// arbitrary bytes. Decoding in two pieces must give what decoding at once gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text/convert.h"

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string whole = cl::from_utf8(bytes);
    check(whole.size() <= 2 * size);

    // The same bytes fed in two pieces, as a URL path decoder feeds them.
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    std::u16string pieces;
    std::string in = bytes.substr(0, cut);
    cl::utf8_decode(pieces, in);
    check(in.size() < 6);                                // at most one cut-off sequence waits
    in += bytes.substr(cut);
    cl::utf8_decode(pieces, in);
    check(in.size() < 6);
    check(pieces == whole);

    // Back to UTF-8 and once more: text without lone surrogates survives.
    const std::string again = cl::to_utf8(whole);
    check(cl::to_utf8(cl::from_utf8(again)) == again);

    // Code pages: one unit per byte and back.
    const std::u16string ansi = cl::to_wide(cl::cp_acp, bytes);
    check(ansi.size() == size);
    check(cl::to_multibyte(cl::cp_acp, ansi).size() == size);
    cl::oem_to_ansi(cl::ansi_to_oem(bytes));
    char small[8];
    char16_t wsmall[8];
    cl::to_multibyte_cbuf(small, whole.c_str(), int(sizeof small));
    cl::to_wide_cbuf(wsmall, bytes.c_str(), 8);
    check(cl::to_multibyte_buf(whole.c_str(), -1, nullptr, 0, false) == int(std::char_traits<char16_t>::length(whole.c_str())) + 1);
    return 0;
}
