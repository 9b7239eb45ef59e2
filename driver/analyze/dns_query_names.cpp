// dns_query_names.cpp: the key of a queried DNS name and the text of the
// "dns_names" command, over the counts the analysis layer keeps.
#include "driver/analyze/dns_query_names.h"

#include "common/format/format.h"
#include "driver/analyze/ts_analyze.h"

std::string dns_query_key(uint16_t type, std::string_view name)
{
    std::string key;
    key += char(type >> 8);
    key += char(type & 0xFF);
    key += name;
    return key;
}

std::string dns_query_names_text()
{
    std::string text;
    for (const auto& [key, count] : dns_names_take()) {
        if (key.size() <= 2)
            continue;
        const uint16_t type = uint16_t(uint8_t(key[0]) << 8 | uint8_t(key[1]));
        if (!text.empty())
            text += ",";
        cl::format_append(text, "%?,%?,%?", type, std::string_view(key).substr(2), int32_t(count));
    }
    return text;
}
