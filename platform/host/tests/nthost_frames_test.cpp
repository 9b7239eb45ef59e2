// nthost_frames_test.cpp: nthost attaches the simulated adapter that the
// machine root describes, the driver's filter binds to it, and the frame
// tool injects a pcap file on the protocol side and captures the same
// frames leaving on the wire side (and the other way round).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/module/tests/driver_start_install.h"
#include "driver/module/tests/nthost_process.h"
#include "platform/host/tests/tool_child.h"
#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"

namespace {

using namespace host_test;

frames some_frames()
{
    frames list;
    for (uint32_t n : {60u, 1514u, 342u}) {
        std::vector<uint8_t> f(n);
        for (uint32_t i = 0; i < n; ++i)
            f[i] = uint8_t(i * 7 + n);
        list.push_back(f);
    }
    return list;
}

struct adapter_machine {
    machine::test_root root;
    std::unique_ptr<nthost_test::nthost_process> host;
    adapter_machine()
    {
        start_test::install_driver(root.path(), u"\\SystemRoot\\System32\\drivers\\korvalune6.sys");
        std::filesystem::path drivers = root.path() / "c" / "Windows" / "System32" / "drivers";
        std::filesystem::create_directories(drivers);
        std::filesystem::create_symlink(DRIVER_MODULE, drivers / "korvalune6.sys");
        const std::u16string key = std::u16string(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                                  u"{4d36e972-e325-11ce-bfc1-08002be10318}\\0001");
        start_test::set_value(key, u"DriverDesc", machine::reg_sz, machine::reg_sz_bytes(u"Simulated Ethernet"));
        start_test::set_value(key, u"NetCfgInstanceId", machine::reg_sz,
                              machine::reg_sz_bytes(u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}"));
        start_test::set_value(key, u"NetworkAddress", machine::reg_sz, machine::reg_sz_bytes(u"021A2B3C4D5E"));
        start_test::set_value(key, u"*MediaType", machine::reg_dword, machine::reg_dword_bytes(0));
        start_test::set_value(key, u"IfIndex", machine::reg_dword, machine::reg_dword_bytes(12));
        machine::close_registry();
        host = std::make_unique<nthost_test::nthost_process>(std::vector<std::string>{});
    }
};

}  // namespace

TEST(nthost_frames, the_described_adapter_attaches_and_frames_cross_it)
{
    adapter_machine m;
    ASSERT_TRUE(m.host->wait_for_line("nthost: ready")) << m.host->all_output();
    EXPECT_NE(m.host->all_output().find(
                  "nthost: adapter 0001 (sim, Simulated Ethernet): filter attached and running\n"),
              std::string::npos)
        << m.host->all_output();
    const frames sent = some_frames();
    struct row {
        const char* from;
        const char* to;
    };
    for (const row& r : {row{"protocol", "wire"}, row{"wire", "protocol"}}) {
        std::filesystem::path in = m.root.path() / "in.pcap", out = m.root.path() / "out.pcap";
        write_pcap(in, sent);
        child capture({NDISFRAME_PROGRAM, "capture", "0001", r.to, out.string(), "--count", "3", "--seconds", "60"});
        ASSERT_TRUE(capture.wait_for("ndisframe: capturing\n")) << capture.output;
        child inject({NDISFRAME_PROGRAM, "inject", "0001", r.from, in.string()});
        EXPECT_EQ(inject.wait_for_end(), 0) << inject.output;
        EXPECT_EQ(inject.output, "ndisframe: injected 3 frames\n");
        EXPECT_EQ(capture.wait_for_end(), 0) << capture.output;
        EXPECT_EQ(read_pcap(out), sent) << r.from;
    }
    // Requests nthost cannot serve get an answer, not silence.
    child unknown({NDISFRAME_PROGRAM, "inject", "0009", "wire", (m.root.path() / "in.pcap").string()});
    EXPECT_EQ(unknown.wait_for_end(), 1);
    EXPECT_EQ(m.host->stop(), 0);
    EXPECT_NE(m.host->all_output().find("nthost: driver unloaded; pool: 0 blocks (0 bytes) outstanding\n"),
              std::string::npos)
        << m.host->all_output();
}

TEST(nthost_frames, describe_writes_one_adapter_once)
{
    machine::test_root root;
    child first({NDISFRAME_PROGRAM, "--root", root.path().string(), "describe"});
    EXPECT_EQ(first.wait_for_end(), 0);
    EXPECT_EQ(first.output, "ndisframe: adapter 0001 described (simulated Ethernet)\n");
    child second({NDISFRAME_PROGRAM, "--root", root.path().string(), "describe"});
    EXPECT_EQ(second.wait_for_end(), 0);
    EXPECT_EQ(second.output, "ndisframe: 1 adapter(s) described already\n");
}

TEST(nthost_frames, the_tool_refuses_what_it_cannot_read)
{
    machine::test_root root;
    std::filesystem::path bad = root.path() / "bad.pcap";
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    std::fputs("not a capture", f);
    std::fclose(f);
    child no_host({NDISFRAME_PROGRAM, "inject", "0001", "wire", bad.string()});
    EXPECT_EQ(no_host.wait_for_end(), 1);   // no nthost serves this root
    child usage({NDISFRAME_PROGRAM, "inject", "0001", "sideways", bad.string()});
    EXPECT_EQ(usage.wait_for_end(), 2);
}
