// dns_fuzz.cpp: every DNS reader over arbitrary bytes, in an exact-size copy
// so that a read past the end is seen; names and name work within bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/msg/dns.h"

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> m(data, data + size);
    const uint32_t n = uint32_t(m.size());
    cl::dns_message h;
    cl::dns_message_parse(h, m.data(), n);
    // No name is longer than a name can be, and no message costs more
    // name work than its bound.
    check(h.name_work <= cl::dns_name_work_limit + cl::dns_max_name_text + 1);
    for (auto& q : h.questions) check(q.name.size() <= cl::dns_max_name_text);
    for (auto* section : {&h.answers, &h.authority, &h.additional})
        for (auto& r : *section) {
            check(r.name.size() <= cl::dns_max_name_text);
            std::string out;
            r.data->write(out);
        }
    // With labels escaped, names stay within the same bounds.
    cl::dns_message e;
    e.escape_labels = true;
    cl::dns_message_parse(e, m.data(), n);
    check(e.name_work <= cl::dns_name_work_limit + cl::dns_max_name_text + 1);
    for (auto& q : e.questions) check(q.name.size() <= cl::dns_max_name_text);
    cl::dns_header_status(m.data(), n);
    if (n >= 12) {
        const uint8_t* cursor = m.data() + 12;
        cl::dns_message s;
        std::vector<cl::dns_answer> answers;
        if (cl::dns_read_names(s, cursor, m.data(), n, m[5]))
            cl::dns_parse_section(s, cursor, m.data(), n, m[7], &answers);
    }
    std::string first;
    std::vector<std::string> changed;
    cl::dns_message_parse_answers(h, m.data(), n, 300, first, changed);
    return 0;
}
