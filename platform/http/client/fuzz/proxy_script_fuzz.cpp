// proxy_script_fuzz.cpp: random bytes as a fetched proxy auto-configuration
// script; its answer is read without reading past the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/client/winhttp_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string script(reinterpret_cast<const char*>(data), size);
    winhttp::proxy_info info;
    if (winhttp::proxy_script_answer(script, info)) {
        winhttp::global_free(info.proxy);
        winhttp::global_free(info.proxy_bypass);
    }
    return 0;
}
