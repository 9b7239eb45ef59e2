// analyze_commands_fuzz.cpp: arbitrary command text (UTF-16 from the input
// bytes) to the analysis layer's command handler, over a port with a few
// UDP connections; the text also follows "cons", "print prot_data tcp",
// "slot" and "reset_budget".
#include <cstdint>
#include <cstring>
#include <string>

#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/shared_stat_info.h"

namespace {
cl::tracer quiet;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        cl::tracer_disable(&quiet);
        set_analysis_trace(&quiet);
        return true;
    }();
    (void)once;
    stat_info status{};
    static ts_analyze layer(&status);
    if (layer.udp.empty()) {
        for (uint16_t i = 0; i < 3; ++i) {
            con_key k{};
            k.remote = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, uint8_t(4 + i)};
            k.local = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
            k.remote_port = uint16_t(53 + i);
            k.local_port = uint16_t(5000 + i);
            udp_con* c = layer.udp.make_record();
            c->remote = k.remote;
            c->local = k.local;
            c->remote_port = k.remote_port;
            c->local_port = k.local_port;
            c->host = "host";
            c->bytes[1] = 1000u * i;
            layer.udp.emplace(k, c);
        }
    }
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data, text.size() * 2);
    text = text.substr(0, text.find(u'\0'));
    layer.command(text.c_str(), &quiet);
    layer.command((u"cons " + text).c_str(), &quiet);
    layer.command((u"print prot_data tcp " + text).c_str(), &quiet);
    layer.command((u"slot " + text).c_str(), &quiet);
    layer.command((u"reset_budget " + text).c_str(), &quiet);
    return 0;
}
