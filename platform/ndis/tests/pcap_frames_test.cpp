// pcap_frames_test.cpp: the frame tool's pcap files: a mobile broadband
// adapter's frames are raw IP packets and are written and read as such,
// and a record captured shorter than its frame is refused with a message.
#include "platform/ndis/tool/pcap_frames.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <stdlib.h>

#include <filesystem>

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
        {"snapped.pcap", DLT_EN10MB, ndis::medium_802_3, {{60, 60}, {1514, 96}}, 0, "a frame of 1514 bytes in "},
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
    EXPECT_EQ(error, "a frame of 1514 bytes in " + snapped.string() +
                         " was captured only to 96 bytes (snapped records cannot be injected)");
}
