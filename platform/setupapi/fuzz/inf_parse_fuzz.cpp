// inf_parse_fuzz.cpp: any text as an INF file: the parse ends, and every
// line it keeps can be read field by field up to its last one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/setupapi/inf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text += char16_t(data[i] | (data[i + 1] << 8));
    win::inf_file inf;
    uint32_t line = 0;
    if (!inf.parse(text, line))
        return 0;
    for (const win::inf_section& s : inf.sections) {
        if (inf.section(s.name) == nullptr)
            std::abort();
        for (const win::inf_line& l : s.lines) {
            std::u16string out;
            for (uint32_t i = 0; i <= l.fields.size(); ++i)
                if (!win::inf_file::field(l, i, out))
                    std::abort();
            if (win::inf_file::field(l, uint32_t(l.fields.size() + 1), out))
                std::abort();
        }
    }
    return 0;
}
