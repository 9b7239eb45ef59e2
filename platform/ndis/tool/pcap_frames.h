// pcap_frames.h: the frame tool's pcap files: the link type an adapter's
// frames are written with, and the frames of a file read for injection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace frame_tool {

// The link type of an adapter's captures: raw IP for an adapter whose frames
// carry no Ethernet header (mobile broadband, medium 9), else Ethernet.
int pcap_link_type(uint32_t medium);

// Every record of a pcap file, to be injected on an adapter of the medium
// given: the file's link type must be the adapter's, and each record whole
// (a record captured shorter than its frame is refused) and of 1 to
// max_frame bytes, at most max_frames of them. false with the reason in
// `error` (one line, no newline); a record's reason names the record,
// counted from 1.
bool read_pcap_frames(const std::string& file, uint32_t medium, std::vector<std::vector<uint8_t>>& frames,
                      std::string& error);

}  // namespace frame_tool
