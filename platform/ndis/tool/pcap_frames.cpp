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
    size_t record = 0;   // counted from 1, as a reader of the file counts them
    auto record_text = [&] { return "record " + std::to_string(record) + " of " + file; };
    while (good && (got = pcap_next_ex(in, &header, &data)) == 1) {
        ++record;
        if (header->caplen < header->len) {
            // Injecting the part that was kept would send another frame than
            // the one captured.
            error = record_text() + " holds a frame of " + std::to_string(header->len) +
                    " bytes captured only to " + std::to_string(header->caplen) +
                    " bytes (snapped records cannot be injected)";
            good = false;
        } else if (header->caplen == 0 || header->caplen > ndis::max_frame) {
            error = record_text() + " holds " + std::to_string(header->caplen) + " bytes: a frame to inject has 1 to " +
                    std::to_string(ndis::max_frame) + " bytes";
            good = false;
        } else if (frames.size() == ndis::max_frames) {
            error = "more than " + std::to_string(ndis::max_frames) + " frames in " + file;
            good = false;
        } else {
            frames.emplace_back(data, data + header->caplen);
        }
    }
    if (good && got == -1) {
        // The record that could not be read is the one after the last read.
        ++record;
        const std::string why = pcap_geterr(in);
        if (why.rfind("truncated dump file", 0) == 0)
            error = record_text() + " is cut short: the file ends inside it (" + why + ")";
        else if (why.rfind("invalid packet capture length", 0) == 0)
            error = record_text() + " has an impossible captured length (" + why + ")";
        else
            error = record_text() + " cannot be read: " + why;
        good = false;
    }
    pcap_close(in);
    if (good && frames.empty()) {
        error = file + " holds no frames";
        good = false;
    }
    return good;
}

}  // namespace frame_tool
