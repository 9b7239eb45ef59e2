// dns_message.h: DNS messages for the analysis tests: a query for one name,
// or its response with one A record (1.2.3.4) pointing back at the question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace analyze_test {

inline std::vector<uint8_t> dns_message(const std::string& name, bool response, uint32_t ttl, uint16_t id = 0x1234)
{
    std::vector<uint8_t> m{uint8_t(id >> 8), uint8_t(id), uint8_t(response ? 0x81 : 0x01),
                           uint8_t(response ? 0x80 : 0x00), 0, 1, 0, uint8_t(response ? 1 : 0), 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        m.push_back(uint8_t(dot - start));
        m.insert(m.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    m.insert(m.end(), {0, 0, 1, 0, 1});   // the root label, type A, class IN
    if (response)
        m.insert(m.end(), {0xC0, 0x0C, 0, 1, 0, 1, uint8_t(ttl >> 24), uint8_t(ttl >> 16), uint8_t(ttl >> 8),
                           uint8_t(ttl), 0, 4, 1, 2, 3, 4});
    return m;
}

}  // namespace analyze_test
