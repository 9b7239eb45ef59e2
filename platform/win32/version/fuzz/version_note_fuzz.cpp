// version_note_fuzz.cpp: arbitrary bytes as a program file whose version
// note is read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win32/version/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    win::file_version v;
    win::parse_version_note(std::string_view(reinterpret_cast<const char*>(data), size), v);
    return 0;
}
