// frame_tool.cpp: ndisframe, the frame tool of the simulated adapters: puts
// the frames of a pcap file into a running nthost's adapter on its protocol
// side (as sends of the protocol) or its wire side (as receives from the
// wire), or writes what leaves one side into a pcap file.
//
//   ndisframe [--root DIR] inject ADAPTER protocol|wire FILE
//   ndisframe [--root DIR] capture ADAPTER protocol|wire FILE [--count N] [--seconds S]
//   ndisframe [--root DIR] describe
//   ndisframe [--root DIR] route ADAPTER [--ip A.B.C.D/LEN] [--router A.B.C.D]
//             [--router-mac XX:XX:XX:XX:XX:XX] [--type N] [--name TEXT]
//   ndisframe [--root DIR] route --none
//
// ADAPTER is the adapter's key name under the network class key ("0001").
// A capture prints "ndisframe: capturing" once nthost has taken it, and ends
// after N frames, S seconds (default 10) or SIGINT/SIGTERM. describe writes
// one simulated Ethernet adapter (key 0001) into a machine root that
// describes none yet, for nthost to attach at its next start. route sends
// the driver a route record of the adapter as the service would (its
// interface GUID, index and MAC from the adapter's key; by default
// 192.168.1.10/24 behind 192.168.1.1 at 02:00:00:00:00:01), which makes the
// adapter's LAN port; "route --none" sends the empty request that drops the
// LAN ports.
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/registry.h"
#include "platform/machine/root.h"
#include "platform/ndis/frame_protocol.h"
#include "platform/ndis/tool/route_command.h"

namespace {

volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

int fail(const std::string& text)
{
    std::fprintf(stderr, "ndisframe: %s\n", text.c_str());
    return 1;
}

int connect_to(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::vector<uint8_t>& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

// Reads n bytes, waiting at most until the deadline; false at its end, at
// the end of the stream or on a signal.
bool read_all(int fd, void* buffer, size_t n, std::chrono::steady_clock::time_point deadline)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stopping)
            return false;
        pollfd pf{fd, POLLIN, 0};
        int r = ::poll(&pf, 1, int(std::min<int64_t>(left.count(), 200)));
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

uint32_t le32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

const char* answer_text(uint32_t a)
{
    switch (ndis::frame_answer(a)) {
    case ndis::frame_answer::accepted: return "accepted";
    case ndis::frame_answer::bad_request: return "a bad request";
    case ndis::frame_answer::no_adapter: return "no such adapter";
    case ndis::frame_answer::refused: return "frames refused";
    }
    return "an unknown answer";
}

int inject(int fd, ndis::frame_request& r, const std::string& file)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* in = pcap_open_offline(file.c_str(), error);
    if (!in)
        return fail("cannot read " + file + ": " + error);
    if (pcap_datalink(in) != DLT_EN10MB) {
        pcap_close(in);
        return fail(file + " does not hold Ethernet frames");
    }
    pcap_pkthdr* header;
    const u_char* data;
    int got;
    while ((got = pcap_next_ex(in, &header, &data)) == 1) {
        if (header->caplen == 0 || header->caplen > ndis::max_frame) {
            pcap_close(in);
            return fail("a frame of " + std::to_string(header->caplen) + " bytes cannot be injected");
        }
        if (r.frames.size() == ndis::max_frames) {
            pcap_close(in);
            return fail("more than " + std::to_string(ndis::max_frames) + " frames in " + file);
        }
        r.frames.emplace_back(data, data + header->caplen);
    }
    pcap_close(in);
    if (got == -1)
        return fail("cannot read " + file);
    if (r.frames.empty())
        return fail(file + " holds no frames");
    if (!send_all(fd, ndis::encode_frame_request(r)))
        return fail("nthost closed the connection");
    uint8_t answer[4];
    if (!read_all(fd, answer, 4, std::chrono::steady_clock::now() + std::chrono::seconds(30)))
        return fail("no answer from nthost");
    if (le32(answer) != 0)
        return fail(std::string("nthost answered ") + answer_text(le32(answer)));
    std::printf("ndisframe: injected %zu frames\n", r.frames.size());
    return 0;
}

int capture(int fd, const ndis::frame_request& r, const std::string& file, uint64_t count, int seconds)
{
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, int(ndis::max_frame));
    pcap_dumper_t* out = dead ? pcap_dump_open(dead, file.c_str()) : nullptr;
    if (!out) {
        std::string why = dead ? pcap_geterr(dead) : "no memory";
        if (dead)
            pcap_close(dead);
        return fail("cannot write " + file + ": " + why);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint8_t answer[4];
    int result = 0;
    if (!send_all(fd, ndis::encode_frame_request(r)) || !read_all(fd, answer, 4, deadline)) {
        result = fail("no answer from nthost");
    } else if (le32(answer) != 0) {
        result = fail(std::string("nthost answered ") + answer_text(le32(answer)));
    } else {
        std::printf("ndisframe: capturing\n");
        std::fflush(stdout);
        uint64_t n = 0;
        std::vector<uint8_t> f;
        while (!count || n < count) {
            uint8_t length[4];
            if (!read_all(fd, length, 4, deadline))
                break;
            uint32_t size = le32(length);
            if (size == 0 || size > ndis::max_frame) {
                result = fail("nthost sent a frame of " + std::to_string(size) + " bytes");
                break;
            }
            f.resize(size);
            if (!read_all(fd, f.data(), size, deadline))
                break;
            pcap_pkthdr h{};
            timeval now{};
            gettimeofday(&now, nullptr);
            h.ts = now;
            h.caplen = h.len = size;
            pcap_dump(reinterpret_cast<u_char*>(out), &h, f.data());
            ++n;
        }
        std::printf("ndisframe: captured %llu frames\n", (unsigned long long)n);
    }
    pcap_dump_close(out);
    pcap_close(dead);
    return result;
}

// The network class key's adapter keys, or one simulated Ethernet adapter
// written when there is none.
int describe()
{
    const std::u16string class_key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                     u"{4d36e972-e325-11ce-bfc1-08002be10318}";
    nt::status st = machine::prepare_root(machine::root_path());
    std::shared_ptr<machine::registry_store> r = machine::registry();
    if (!nt::success(st) || !r)
        return fail("cannot open the registry of " + machine::root_path().string());
    machine::key_id key;
    if (!nt::success(r->create_key(machine::no_key, class_key, key)))
        return fail("cannot make the network class key");
    uint32_t adapters = 0;
    std::u16string name;
    for (uint32_t i = 0; nt::success(r->enum_key(key, i, name)); ++i) {
        machine::key_id sub;
        machine::reg_value v;
        if (nt::success(r->open_key(key, name, sub)) && nt::success(r->query_value(sub, u"NetCfgInstanceId", v)))
            ++adapters;
    }
    if (adapters) {
        std::printf("ndisframe: %u adapter(s) described already\n", adapters);
        return 0;
    }
    st = r->transact([&] {
        machine::key_id a;
        nt::status s = r->create_key(key, u"0001", a);
        auto text = [&](std::u16string_view n, std::u16string_view v) {
            if (nt::success(s))
                s = r->set_value(a, n, machine::reg_sz, machine::reg_sz_bytes(v));
        };
        auto dword = [&](std::u16string_view n, uint32_t v) {
            if (nt::success(s))
                s = r->set_value(a, n, machine::reg_dword, machine::reg_dword_bytes(v));
        };
        text(u"DriverDesc", u"Simulated Ethernet Adapter");
        text(u"NetCfgInstanceId", u"{3F2A6C1E-8B4D-4E7A-9C05-D1E2F3A4B5C6}");
        text(u"NetworkAddress", u"02004B564C01");
        text(u"Backend", u"sim");
        dword(u"*MediaType", 0);
        dword(u"*PhysicalMediaType", 14);
        dword(u"IfIndex", 7);
        dword(u"MTU", 1500);
        if (nt::success(s))
            s = r->set_value(a, u"LinkSpeed", machine::reg_qword, machine::reg_qword_bytes(100'000'000));
        return s;
    });
    if (!nt::success(st))
        return fail("cannot write the adapter key");
    std::printf("ndisframe: adapter 0001 described (simulated Ethernet)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* usage = "usage: ndisframe [--root DIR] inject ADAPTER protocol|wire FILE\n"
                        "       ndisframe [--root DIR] capture ADAPTER protocol|wire FILE [--count N] [--seconds S]\n"
                        "       ndisframe [--root DIR] describe\n";
    auto print_usage = [usage] {
        std::fputs(usage, stderr);
        std::fputs(frame_tool::route_usage, stderr);
    };
    if (args.size() >= 2 && args[0] == "--root") {
        machine::set_root_override(std::filesystem::absolute(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 1 && args[0] == "describe")
        return describe();
    if (!args.empty() && args[0] == "route")
        return frame_tool::route_command(std::vector<std::string>(args.begin() + 1, args.end()));
    if (args.size() < 4 || (args[0] != "inject" && args[0] != "capture") ||
        (args[2] != "protocol" && args[2] != "wire") || args[1].empty() ||
        args[1].size() > ndis::max_adapter_name) {
        print_usage();
        return 2;
    }
    uint64_t count = 0;
    int seconds = 10;
    for (size_t i = 4; i < args.size(); i += 2) {
        if (i + 1 >= args.size() || (args[i] != "--count" && args[i] != "--seconds")) {
            print_usage();
            return 2;
        }
        char* end = nullptr;
        unsigned long long v = std::strtoull(args[i + 1].c_str(), &end, 10);
        if (!end || *end || v > 1'000'000'000) {
            print_usage();
            return 2;
        }
        if (args[i] == "--count")
            count = v;
        else
            seconds = int(v);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    ndis::frame_request r;
    r.op = args[0] == "inject" ? ndis::frame_op::inject : ndis::frame_op::capture;
    r.side = args[2] == "wire" ? ndis::frame_side::wire : ndis::frame_side::protocol;
    r.adapter = args[1];
    std::string path = ndis::frame_socket_path(machine::root_path().string());
    int fd = connect_to(path);
    if (fd < 0)
        return fail("no nthost serves frames at " + path);
    int result = r.op == ndis::frame_op::inject ? inject(fd, r, args[3]) : capture(fd, r, args[3], count, seconds);
    ::close(fd);
    return result;
}
