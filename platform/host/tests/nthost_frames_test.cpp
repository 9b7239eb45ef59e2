// nthost_frames_test.cpp: nthost attaches the simulated adapter that the
// machine root describes, the driver's filter binds to it, and the frame
// tool injects a pcap file on the protocol side and captures the same
// frames leaving on the wire side (and the other way round); what the
// tool refuses, it refuses with a sentence that names the cause.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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

// Runs the ndisframe tool as a child process, in the first two tests against an nthost with one
// simulated adapter, in the others without any nthost. In the first two, adapter_machine prepares
// the root and starts nthost, the test waits for its ready line, starts a capture on one side, and
// injects a pcap file on the other once the capture reports that it is running. The captured file
// must then equal what was sent. The remaining tests compare exit codes and messages for
// describing an adapter, for bad words or files, and for a socket closed to the user.
frames some_frames()
{
    frames list;
    // A short, a full-size and a middling frame. The first byte is the length modulo 256 and each
    // next one is 7 higher, so the frames begin with 60, 234 and 86, and a swapped, shifted or cut
    // frame compares unequal.
    for (uint32_t n : {60u, 1514u, 342u}) {
        std::vector<uint8_t> f(n);
        for (uint32_t i = 0; i < n; ++i)
            f[i] = uint8_t(i * 7 + n);
        list.push_back(f);
    }
    return list;
}

// The order of the members counts: they are destroyed in reverse, so the nthost process object
// goes before the root that its process works in.
struct adapter_machine {
    machine::test_root root;
    std::unique_ptr<nthost_test::nthost_process> host;
    adapter_machine()
    {
        start_test::install_driver(root.path(), u"\\SystemRoot\\System32\\drivers\\korvalune6.sys");
        std::filesystem::path drivers = root.path() / "c" / "Windows" / "System32" / "drivers";
        std::filesystem::create_directories(drivers);
        // The link's name and folder have to match the image path handed to install_driver above,
        // since that path is how the driver is found.
        std::filesystem::create_symlink(DRIVER_MODULE, drivers / "korvalune6.sys");
        // The last part of the key, 0001, is the name by which the tool's commands address the
        // adapter. DriverDesc comes back in nthost's line about the attached filter.
        const std::u16string key = std::u16string(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                                  u"{4d36e972-e325-11ce-bfc1-08002be10318}\\0001");
        start_test::set_value(key, u"DriverDesc", machine::reg_sz, machine::reg_sz_bytes(u"Simulated Ethernet"));
        start_test::set_value(key, u"NetCfgInstanceId", machine::reg_sz,
                              machine::reg_sz_bytes(u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}"));
        start_test::set_value(key, u"NetworkAddress", machine::reg_sz, machine::reg_sz_bytes(u"021A2B3C4D5E"));
        start_test::set_value(key, u"*MediaType", machine::reg_dword, machine::reg_dword_bytes(0));
        start_test::set_value(key, u"IfIndex", machine::reg_dword, machine::reg_dword_bytes(12));
        // The values are set and this process's registry is closed before nthost starts, because
        // nthost looks for the adapter's description while it starts.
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
    // Both directions run against the same nthost, and the second round writes over the files of
    // the first.
    for (const row& r : {row{"protocol", "wire"}, row{"wire", "protocol"}}) {
        std::filesystem::path in = m.root.path() / "in.pcap", out = m.root.path() / "out.pcap";
        write_pcap(in, sent);
        child capture({NDISFRAME_PROGRAM, "capture", "0001", r.to, out.string(), "--count", "3", "--seconds", "60"});
        // Without this wait the inject could run before the capture listens, and its frames would
        // be missed. The capture ends at the third frame, or after 60 seconds if frames are lost.
        ASSERT_TRUE(capture.wait_for("ndisframe: capturing\n")) << capture.output;
        child inject({NDISFRAME_PROGRAM, "inject", "0001", r.from, in.string()});
        EXPECT_EQ(inject.wait_for_end(), 0) << inject.output;
        EXPECT_EQ(inject.output, "ndisframe: injected 3 frames\n");
        EXPECT_EQ(capture.wait_for_end(), 0) << capture.output;
        // Read only after the capture has ended, when its file is complete.
        EXPECT_EQ(read_pcap(out), sent) << r.from;
    }
    // Requests nthost cannot serve get an answer, not silence.
    child unknown({NDISFRAME_PROGRAM, "inject", "0009", "wire", (m.root.path() / "in.pcap").string()});
    // The pcap file is the good one from the last round, so the undescribed adapter 0009 is the
    // only thing wrong with this request.
    EXPECT_EQ(unknown.wait_for_end(), 1);
    EXPECT_EQ(m.host->stop(), 0);
    // This line is printed at unload, so it is looked for after stop. Zero outstanding blocks
    // means that the frames of both directions left no pool memory behind.
    EXPECT_NE(m.host->all_output().find("nthost: driver unloaded; pool: 0 blocks (0 bytes) outstanding\n"),
              std::string::npos)
        << m.host->all_output();
}

// A burst as large as a capture holds, of sizes from a runt to a full
// frame: the tool's reads take many frames at a time and split frames
// between them, and every frame comes out whole, once and in order.
TEST(nthost_frames, a_burst_of_frames_comes_out_whole_and_in_order)
{
    adapter_machine m;
    ASSERT_TRUE(m.host->wait_for_line("nthost: ready")) << m.host->all_output();
    frames sent;
    const uint32_t sizes[] = {60, 1514, 342, 1000, 64, 1513};
    for (uint32_t n = 0; n < 8000; ++n) {
        std::vector<uint8_t> f(sizes[n % std::size(sizes)]);
        // The content depends on the frame's number as well as on the position. Sizes repeat every
        // 6 frames and contents every 256, so two equal frames are 768 apart, and a lost, doubled
        // or swapped neighbour shows.
        for (uint32_t i = 0; i < f.size(); ++i)
            f[i] = uint8_t(i * 7 + n);
        sent.push_back(f);
    }
    std::filesystem::path in = m.root.path() / "burst.pcap", out = m.root.path() / "burst_out.pcap";
    write_pcap(in, sent);
    child capture({NDISFRAME_PROGRAM, "capture", "0001", "wire", out.string(), "--count", "8000", "--seconds", "120"});
    ASSERT_TRUE(capture.wait_for("ndisframe: capturing\n")) << capture.output;
    child inject({NDISFRAME_PROGRAM, "inject", "0001", "protocol", in.string()});
    EXPECT_EQ(inject.wait_for_end(), 0) << inject.output;
    EXPECT_EQ(capture.wait_for_end(), 0) << capture.output;
    EXPECT_EQ(capture.output, "ndisframe: capturing\nndisframe: captured 8000 frames\n");
    const frames got = read_pcap(out);
    // A fatal check, as the loop below indexes got by the length of sent.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(got[i], sent[i]) << "frame " << i;
}

// Needs no nthost: describe works on the root alone. The second run finds the adapter of the
// first, adds none and still ends with 0.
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
    // These 13 bytes are fewer than the 24 of a pcap file header, so the file cannot pass for a
    // capture.
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    std::fputs("not a capture", f);
    std::fclose(f);
    const std::string good = (root.path() / "good.pcap").string();
    write_pcap(good, some_frames());
    // No nthost runs in this test, so nothing listens at this path. The rows pass no --root, yet
    // the message must name the socket below this test's root.
    const std::string sock = (root.path() / "objects/ndis/frames.sock").string();
    struct row {
        std::vector<std::string> words;
        int exit_code;
        std::string output;   // standard output and error
    };
    // Exit code 1 stands for a file or host that fails, 2 for a command line that is wrong.
    // Several values miss by little: 300 is above the 255 of an IPv4 part, /129 above the 128 bits
    // of an IPv6 address, and 02:00:00:00:01 has five bytes instead of six.
    const row rows[] = {
        // A file the tool cannot read is refused before nthost is asked.
        {{"inject", "0001", "wire", bad.string()}, 1, "ndisframe: cannot read " + bad.string() + ": "},
        {{"inject", "0001", "wire", good}, 1, "ndisframe: no nthost serves frames at " + sock + "\n"},
        // A bad word gets a sentence that names it.
        {{"inject", "0001", "sideways", good}, 2,
         "ndisframe: frames go in and out on the side 'protocol' (the stack's) or 'wire', not 'sideways'\n"},
        {{"capture", "00000000000000000000000000000000000000000000000000000000000000001", "wire", good}, 2,
         "ndisframe: the adapter is named by its key under the network class key (\"0001\"), of 1 to "},
        {{"capture", "0001", "wire", good, "--count", "x"}, 2,
         "ndisframe: --count takes a whole number from 0 to 1000000000, not 'x'\n"},
        {{"capture", "0001", "wire", good, "--seconds"}, 2, "ndisframe: --seconds needs a number after it\n"},
        {{"capture", "0001", "wire", good, "--wait", "3"}, 2,
         "ndisframe: capture takes --count N and --seconds S after the file, not '--wait'\n"},
        {{"inject", "0001", "wire", good, "--count", "3"}, 2,
         "ndisframe: inject takes nothing after the file, not '--count'\n"},
        {{"route", "0001", "--ip", "192.168.1.300/24"}, 2,
         "ndisframe: --ip takes an IPv4 address and its prefix length (192.168.1.10/24), not '192.168.1.300/24'\n"},
        {{"route", "0001", "--ip", "192.168.1.3"}, 2,
         "ndisframe: --ip takes an IPv4 address and its prefix length (192.168.1.10/24), not '192.168.1.3'\n"},
        {{"route", "0001", "--router", "gateway"}, 2, "ndisframe: --router takes an IPv4 address (192.168.1.1), not 'gateway'\n"},
        {{"route", "0001", "--router-mac", "02:00:00:00:01"}, 2,
         "ndisframe: --router-mac takes a MAC address (02:00:00:00:00:01), not '02:00:00:00:01'\n"},
        {{"route", "0001", "--ip6", "2001:db8::10/129"}, 2,
         "ndisframe: --ip6 takes an IPv6 address and its prefix length (2001:db8::10/64), not '2001:db8::10/129'\n"},
        {{"route", "0001", "--ip6", "::/64"}, 2,
         "ndisframe: --ip6 takes an IPv6 address and its prefix length (2001:db8::10/64), not '::/64'\n"},
        {{"route", "0001", "--router6", "fe80::1"}, 2,
         "ndisframe: --router6 and --router-mac6 describe the IPv6 side, which --ip6 gives\n"},
        {{"route", "0001", "--router-mac6", "00:00:00:00:00:00", "--ip6", "2001:db8::10/64"}, 2,
         "ndisframe: --router-mac6 takes a MAC address other than all zero (02:00:00:00:00:01), not "
         "'00:00:00:00:00:00'\n"},
        {{"route", "0001", "--via", "x"}, 2,
         "ndisframe: route takes --ip, --router, --router-mac, --ip6, --router6, --router-mac6, --type and --name, "
         "not '--via'\n"},
        {{"route", "0001", "--ip"}, 2, "ndisframe: --ip needs a value after it\n"},
        {{"route", "--ip", "10.0.0.1/8"}, 2, "ndisframe: route needs the adapter's key name (\"0001\") or --none first\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> words{NDISFRAME_PROGRAM};
        words.insert(words.end(), r.words.begin(), r.words.end());
        child tool(words, true);
        EXPECT_EQ(tool.wait_for_end(), r.exit_code) << r.words[0] << " " << r.words.back();
        // Compares only as much as the row gives, because two rows stop in the middle of a
        // sentence. Output shorter than the row still fails.
        EXPECT_EQ(tool.output.substr(0, r.output.size()), r.output) << r.words[0] << " " << r.words.back();
    }
}

// A frame socket that this user may not open is told apart from one that
// nobody serves.
TEST(nthost_frames, a_frame_socket_the_user_may_not_open_is_named_so)
{
    machine::test_root root;
    // Only root can switch to another user here, and root itself would pass the permission check
    // that the test is about.
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run the tool as another user";
    using std::filesystem::perms;
    const std::filesystem::path folder = root.path() / "objects/ndis";
    std::filesystem::create_directories(folder);
    // The other user must be able to walk down to the socket; otherwise a folder would refuse it
    // and not the socket.
    for (const std::filesystem::path& p : {root.path(), root.path() / "objects", folder})
        std::filesystem::permissions(p, perms::owner_all | perms::group_read | perms::group_exec |
                                            perms::others_read | perms::others_exec);
    // A socket that listens, open to its owner only, as a host of another user makes it.
    const std::string sock = (folder / "frames.sock").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Strictly less, so that the terminating zero, which the copy below includes, fits as well.
    ASSERT_LT(sock.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // Comes after bind, which creates the socket's file. Connecting needs write permission on that
    // file, which only the owner keeps.
    std::filesystem::permissions(sock, perms::owner_read | perms::owner_write);
    // The other user runs a copy in the root open to it: the build may lie
    // in a folder that user cannot enter.
    const std::filesystem::path program = root.path() / "ndisframe";
    std::filesystem::copy_file(NDISFRAME_PROGRAM, program);
    std::filesystem::permissions(program, perms::owner_all | perms::group_read | perms::group_exec |
                                              perms::others_read | perms::others_exec);
    // Dropping the supplementary groups keeps root's own from granting access. The output goes to
    // /dev/null, which the other user may write, so the socket is what stops the tool.
    child tool({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program.string(), "--root",
                root.path().string(), "capture", "0001", "wire", "/dev/null", "--seconds", "1"},
               true);
    EXPECT_EQ(tool.wait_for_end(), 1);
    // An unserved socket also ends with 1, so it is the sentence that tells the two cases apart.
    const std::string said = "ndisframe: permission denied on the frame socket " + sock +
                             ": this user may not use that nthost's frames\n";
    EXPECT_NE(tool.output.find(said), std::string::npos) << tool.output;
    ::close(fd);
}
