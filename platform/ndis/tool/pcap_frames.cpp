// pcap_frames.cpp: pcap files as the frame tool reads them for injection, and
// the link type it writes captures with.
#include "platform/ndis/tool/pcap_frames.h"

#include <pcap/pcap.h>

#include "platform/ndis/filter_module.h"
#include "platform/ndis/frame_protocol.h"

namespace frame_tool {

int pcap_link_type(uint32_t medium) { return medium == ndis::medium_wireless_wan ? DLT_RAW : DLT_EN10MB; }

bool read_pcap_frames(const std::string& file, uint32_t medium, std::vector<std::vector<uint8_t>>& frames,
                      std::string& error)
{
    char why[PCAP_ERRBUF_SIZE] = {};
    pcap_t* in = pcap_open_offline(file.c_str(), why);
    if (!in) {
        error = "cannot read " + file + ": " + why;
        return false;
    }
    const bool raw_ip = pcap_link_type(medium) == DLT_RAW;
    bool good = true;
    if (pcap_datalink(in) != pcap_link_type(medium)) {
        error = file + (raw_ip ? " does not hold raw IP packets" : " does not hold Ethernet frames");
        good = false;
    }
    pcap_pkthdr* header;
    const u_char* data;
    int got = 0;
    while (good && (got = pcap_next_ex(in, &header, &data)) == 1) {
        if (header->caplen < header->len) {
            // Injecting the part that was kept would send another frame than
            // the one captured.
            error = "a frame of " + std::to_string(header->len) + " bytes in " + file + " was captured only to " +
                    std::to_string(header->caplen) + " bytes (snapped records cannot be injected)";
            good = false;
        } else if (header->caplen == 0 || header->caplen > ndis::max_frame) {
            error = "a frame of " + std::to_string(header->caplen) + " bytes cannot be injected";
            good = false;
        } else if (frames.size() == ndis::max_frames) {
            error = "more than " + std::to_string(ndis::max_frames) + " frames in " + file;
            good = false;
        } else {
            frames.emplace_back(data, data + header->caplen);
        }
    }
    pcap_close(in);
    if (good && got == -1) {
        error = "cannot read " + file;
        good = false;
    }
    if (good && frames.empty()) {
        error = file + " holds no frames";
        good = false;
    }
    return good;
}

}  // namespace frame_tool
