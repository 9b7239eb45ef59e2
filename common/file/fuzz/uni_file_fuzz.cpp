// uni_file_fuzz.cpp: any bytes as a text file: the encoding is detected, the
// file is read line by line and character by character; no line may hold a
// line end, and reading must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/file/uni_file.h"
#include "platform/machine/test_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One machine for the whole run, removed when the run ends (the fuzzer
    // leaves through exit, which destroys it).
    static machine::test_root root;
    std::ofstream(root.path() / "c" / "fuzz.txt", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    cl::uni_file f;
    if (!f.open(u"C:\\fuzz.txt", cl::open_read, cl::share_read)) std::abort();
    std::u16string line;
    size_t lines = 0;
    while (f.read_line_w(line)) {
        if (line.find_first_of(u"\r\n") != std::u16string::npos || ++lines > size + 1) std::abort();
    }
    f.seek(0, 0);
    char c;
    size_t chars = 0;
    while (f.get_char(c))
        if (++chars > 8 * size + 8) std::abort();
    return 0;
}
