// pcap_frames_test.cpp: the frame tool's pcap files: a mobile broadband
// adapter's frames are raw IP packets and are written and read as such,
// and a record captured shorter than its frame, cut short by the file's end
// or of an impossible length is refused with a message that names it.
#include "platform/ndis/tool/pcap_frames.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/ndis/filter_module.h"

namespace {

struct record {
    uint32_t length;   // of the frame
    uint32_t kept;     // bytes in the file
};

// A pcap file of the link type given, one record per row.
std::filesystem::path write_file(const std::filesystem::path& dir, const char* name, int link_type,
                                 const std::vector<record>& records)
{
    const std::filesystem::path file = dir / name;
    pcap_t* dead = pcap_open_dead(link_type, 65535);
    pcap_dumper_t* out = pcap_dump_open(dead, file.c_str());
    EXPECT_NE(out, nullptr);
    for (const record& r : records) {
        std::vector<uint8_t> bytes(r.kept, 0x45);
        pcap_pkthdr h{};
        h.caplen = r.kept;
        h.len = r.length;
        pcap_dump(reinterpret_cast<u_char*>(out), &h, bytes.data());
    }
    pcap_dump_close(out);
    pcap_close(dead);
    return file;
}

struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        char pattern[] = "/tmp/kv_pcap_XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(pcap_frames, captures_of_a_raw_ip_adapter_are_raw_ip)
{
    EXPECT_EQ(frame_tool::pcap_link_type(ndis::medium_802_3), DLT_EN10MB);
    EXPECT_EQ(frame_tool::pcap_link_type(ndis::medium_wan), DLT_EN10MB);
    EXPECT_EQ(frame_tool::pcap_link_type(ndis::medium_wireless_wan), DLT_RAW);
}

TEST(pcap_frames, a_file_is_read_whole_for_an_adapter_of_its_link_type)
{
    temp_dir dir;
    struct row {
        const char* name;
        int link_type;
        uint32_t medium;
        std::vector<record> records;
        size_t frames;        // read when the file is taken
        const char* error;    // else: the start of the reason
    };
    const row rows[] = {
        {"eth.pcap", DLT_EN10MB, ndis::medium_802_3, {{60, 60}, {1514, 1514}}, 2, ""},
        {"raw.pcap", DLT_RAW, ndis::medium_wireless_wan, {{40, 40}, {1500, 1500}}, 2, ""},
        {"raw_on_eth.pcap", DLT_RAW, ndis::medium_802_3, {{40, 40}}, 0, "does not hold Ethernet frames"},
        {"eth_on_raw.pcap", DLT_EN10MB, ndis::medium_wireless_wan, {{60, 60}}, 0, "does not hold raw IP packets"},
        {"snapped.pcap", DLT_EN10MB, ndis::medium_802_3, {{60, 60}, {1514, 96}}, 0, "record 2 of "},
        {"empty.pcap", DLT_EN10MB, ndis::medium_802_3, {}, 0, ""},
    };
    for (const row& r : rows) {
        const std::filesystem::path file = write_file(dir.path, r.name, r.link_type, r.records);
        std::vector<std::vector<uint8_t>> frames;
        std::string error;
        const bool read = frame_tool::read_pcap_frames(file.string(), r.medium, frames, error);
        EXPECT_EQ(read, r.frames != 0) << r.name << ": " << error;
        if (r.frames) {
            ASSERT_EQ(frames.size(), r.frames) << r.name;
            EXPECT_EQ(frames.back().size(), r.records.back().length) << r.name;
        } else if (*r.error) {
            EXPECT_NE(error.find(r.error), std::string::npos) << r.name << ": " << error;
        } else {
            EXPECT_EQ(error, file.string() + " holds no frames");
        }
    }
    const std::filesystem::path snapped = dir.path / "snapped.pcap";
    std::vector<std::vector<uint8_t>> frames;
    std::string error;
    EXPECT_FALSE(frame_tool::read_pcap_frames(snapped.string(), ndis::medium_802_3, frames, error));
    EXPECT_EQ(error, "record 2 of " + snapped.string() +
                         " holds a frame of 1514 bytes captured only to 96 bytes (snapped records cannot be injected)");
}

// The bytes of a pcap file: its header (Ethernet, the snap length given), then
// each record's header (captured and frame length) and as many bytes as
// the row gives, which may be fewer than the header says.
std::string pcap_bytes(const std::vector<std::pair<uint32_t, std::string>>& records, uint32_t snap_length = 65535)
{
    auto le32 = [](uint32_t v) {
        return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
    };
    std::string out = le32(0xa1b2c3d4) + std::string("\x02\x00\x04\x00", 4) + le32(0) + le32(0) + le32(snap_length) + le32(1);
    for (const auto& [caplen, data] : records)
        out += le32(0) + le32(0) + le32(caplen) + le32(caplen) + data;
    return out;
}

TEST(pcap_frames, a_record_that_cannot_be_read_is_named_with_its_cause)
{
    temp_dir dir;
    const std::string frame(60, '\x45');
    struct row {
        const char* name;
        std::string bytes;
        std::string error;   // after the file's name
    };
    const row rows[] = {
        {"cut_header.pcap", pcap_bytes({{60, frame}}) + std::string(7, '\0'),
         " is cut short: the file ends inside it (truncated dump file; tried to read 16 header bytes, only got 7)"},
        {"cut_frame.pcap", pcap_bytes({{60, frame}, {60, frame.substr(0, 14)}}),
         " is cut short: the file ends inside it (truncated dump file; tried to read 60 captured bytes, only got "
         "14)"},
        {"impossible.pcap", pcap_bytes({{60, frame}, {300000, frame}}),
         " has an impossible captured length (invalid packet capture length 300000, bigger than snaplen of 65535)"},
        // A larger snap length lets the reader take a record past the largest frame.
        {"too_big.pcap", pcap_bytes({{60, frame}, {70000, std::string(70000, '\x45')}}, 262144),
         " holds 70000 bytes: a frame to inject has 1 to 65535 bytes"},
        {"empty_record.pcap", pcap_bytes({{60, frame}, {0, ""}}), " holds 0 bytes: a frame to inject has 1 to 65535 bytes"},
    };
    for (const row& r : rows) {
        const std::filesystem::path file = dir.path / r.name;
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(r.bytes.data(), 1, r.bytes.size(), f);
        std::fclose(f);
        std::vector<std::vector<uint8_t>> frames;
        std::string error;
        EXPECT_FALSE(frame_tool::read_pcap_frames(file.string(), ndis::medium_802_3, frames, error)) << r.name;
        EXPECT_EQ(error, "record 2 of " + file.string() + r.error) << r.name;
    }
}
