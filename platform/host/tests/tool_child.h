// tool_child.h: the programs of the build (the frame tool, kez, scripts/run)
// as child processes whose output a test reads while they run, and pcap
// files of Ethernet frames written and read back.
#pragma once

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/tests/piped_child.h"

namespace host_test {

using frames = std::vector<std::vector<uint8_t>>;

// A program of the build as a child process, its standard output read.
class child : public piped_child {
public:
    using piped_child::piped_child;

    // Reads until the text has come or the output ended (or a minute passed
    // without output).
    bool wait_for(const std::string& text)
    {
        while (output.find(text) == std::string::npos)
            if (!read_some(60000))
                return false;
        return true;
    }
    // Reads the rest of the output and waits for the end: the exit status.
    int wait_for_end()
    {
        read_to_end();
        return reap();
    }
};

inline void write_pcap(const std::filesystem::path& file, const frames& list)
{
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* d = pcap_dump_open(dead, file.c_str());
    ASSERT_TRUE(d);
    for (const std::vector<uint8_t>& f : list) {
        pcap_pkthdr h{};
        h.caplen = h.len = uint32_t(f.size());
        pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
}

inline frames read_pcap(const std::filesystem::path& file)
{
    frames out;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(file.c_str(), error);
    if (!in)
        return out;
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(in, &h, &data) == 1)
        out.emplace_back(data, data + h->caplen);
    pcap_close(in);
    return out;
}

}  // namespace host_test
