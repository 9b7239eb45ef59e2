// class_lines_fuzz.cpp: random settings text read as the class set loader
// and the class command read it: each line a class statement (from the file
// or typed) or a "filter=" line, into a regular and a limit set; then a
// packet is classified with what was built. The sets must keep their
// built-in classes and every filter must point at a class of its set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/packet/headers.h"
#include "common/trace/string_trace.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/class_command.h"
#include "driver/classify/rules/filter_line.h"
#include "driver/classify/rules/limit_set.h"

namespace {

bool holds(limit_set& set, const traffic_class* cls)
{
    for (const traffic_class* c : set.classes)
        if (c == cls)
            return true;
    return false;
}

void check(limit_set& set)
{
    if (!holds(set, &set.default_class) || !holds(set, &set.drop))
        std::abort();
    for (const traffic_filter& f : set.filters)
        if (!holds(set, f.cls))
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    stat_info info{};
    info.is_routed = 1;
    limit_set regular, limit;
    limit_set_create(limit, limit_set_port{&info, nullptr, nullptr}, 1, "limit", u"limit_classes", u"limit_filters");
    limit_set_create(regular, limit_set_port{&info, nullptr, nullptr}, 0, "regular", u"classes", u"filters");
    std::string text;
    cl::string_trace sink(&text);
    cl::tracer out;
    cl::tracer_add(&out, &sink);

    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        // Byte 0 of a line picks the set and the caller; the rest, widened
        // byte by byte, is the line.
        const uint8_t how = data[start];
        std::u16string line;
        for (size_t i = start + 1; i < end; ++i)
            line += char16_t(data[i] == 0xFF ? 0x263A : data[i]);
        limit_set& set = how & 1 ? limit : regular;
        if (line.rfind(u"filter=", 0) == 0) {
            traffic_filter f;
            bool print = false;
            if (filter_parse(set, line.c_str() + 7, &out, f, print))
                set.filters.push_back(f);
            limit_set_build_filter_lists(set);
        } else if (how & 2) {
            limit_command(set, line.c_str(), &out);
        } else {
            class_options_parse(set, line.c_str(), &out, false);
        }
        check(set);
        start = end + 1;
    }

    // An Ethernet frame of a TCP SYN, parsed and stamped by an analysis layer.
    uint8_t packet[74] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0,
                          0x45, 0, 0, 60, 0, 0, 0x40, 0, 64, cl::ip_proto_tcp, 0, 0, 192, 168, 0, 1, 10, 0, 0, 7};
    packet[14 + 32] = 5 << 4;
    packet[14 + 33] = 0x02;
    cl::transfer_block* block = cl::transfer_block_new(sizeof packet, 1, 512, 0);
    block->append(packet, sizeof packet);
    static ts_analyze analysis(nullptr);
    analysis.connected = true;   // as after the port's connect, without its timers
    if (ts_info_parse_frame(block) && analysis.analyze_packet(block, 0) == 0) {
        ts_info* pkt = ts_info_of(block);
        // The analysis may have linked the packet to its connection; the
        // release below unlinks it from there, so a stand-in connection of
        // this scope is lent only for the classification.
        tcp_con* const linked = pkt->tcp;
        tcp_con con;
        con.flags |= xcb_tcp;
        if (!linked)
            pkt->tcp = &con;
        const traffic_class* cls = limit_set_classify(limit, *pkt);
        if (!holds(limit, const_cast<traffic_class*>(cls)))
            std::abort();
        cls = limit_set_classify(regular, *pkt);
        if (!holds(regular, const_cast<traffic_class*>(cls)))
            std::abort();
        pkt->tcp = linked;
    }
    block->release();
    cl::tracer_remove(&out, &sink);
    return 0;
}
