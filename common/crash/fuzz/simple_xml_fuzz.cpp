// simple_xml_fuzz.cpp: the versions list as it comes from the network: the
// plain-text XML lookup and the version comparison on any text. The first
// line picks the path, the second the attribute; the rest is the document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crash/update_check.h"
#include "common/text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::u16string text = cl::from_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const size_t first = text.find(u'\n');
    const size_t second = first == std::u16string::npos ? first : text.find(u'\n', first + 1);
    if (second != std::u16string::npos) {
        const std::u16string_view all(text);
        cl::simple_xml_value(all.substr(second + 1), all.substr(0, first), all.substr(first + 1, second - first - 1));
    }
    cl::parse_version_number(text);
    cl::crash_set_app_info(u"korvalune", 1310, 3004);
    int32_t kind = 0;
    cl::newer_published_version(text, kind);
    return 0;
}
