// frame_tool.cpp: ndisframe, the frame tool of nthost's adapters: puts
// the frames of a pcap file into a running nthost's adapter on its protocol
// side (as sends of the protocol) or its wire side (as receives from the
// wire), or writes what leaves one side into a pcap file.
//
//   ndisframe [--root DIR] inject ADAPTER protocol|wire FILE
//   ndisframe [--root DIR] capture ADAPTER protocol|wire FILE [--count N] [--seconds S]
//   ndisframe [--root DIR] describe [--sim | --tap NAME --wire NAME [--namespace NS]]
//   ndisframe [--root DIR] route ADAPTER [--ip A.B.C.D/LEN] [--router A.B.C.D]
//             [--router-mac XX:XX:XX:XX:XX:XX] [--ip6 ADDR/LEN] [--router6 ADDR]
//             [--router-mac6 XX:XX:XX:XX:XX:XX] [--type N] [--name TEXT]
//   ndisframe [--root DIR] route --none
//
// ADAPTER is the adapter's key name under the network class key ("0001").
// A capture prints "ndisframe: capturing" once nthost has taken it, and ends
// after N frames, S seconds (default 10) or SIGINT/SIGTERM; fewer than N
// frames make it fail. describe writes
// one simulated Ethernet adapter (key 0001) into a machine root that
// describes none yet, for nthost to attach at its next start; with --sim or
// --tap it also puts adapter 0001 on that backend (a tap adapter's MAC,
// index and MTU are written by nthost from the interfaces; a sim adapter
// gets the simulated path of the default line: routers 192.168.1.1,
// 203.0.113.2 and 203.0.113.6, far end 198.51.100.10). route sends
// the driver a route record of the adapter as the service would (its
// interface GUID, index and MAC from the adapter's key; by default
// 192.168.1.10/24 behind 192.168.1.1 at 02:00:00:00:00:01, pinging the
// path's far end, or the router without a path), which makes the
// adapter's LAN port; "route --none" sends the empty request that drops the
// LAN ports.
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/registry.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/ndis/frame_protocol.h"
#include "platform/ndis/frame_socket.h"
#include "platform/ndis/sim_registry.h"
#include "platform/ndis/tool/pcap_frames.h"
#include "platform/ndis/tool/route_command.h"

namespace {

volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

int fail(const std::string& text)
{
    std::fprintf(stderr, "ndisframe: %s\n", text.c_str());
    return 1;
}

// Waits at most 200 ms for the stream to have something to read: 1 when it
// has, 0 when not yet, -1 at the deadline, on a signal or on an error.
int wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stopping)
        return -1;
    pollfd pf{fd, POLLIN, 0};
    const int r = ::poll(&pf, 1, int(std::min<int64_t>(left.count(), 200)));
    if (r < 0 && errno != EINTR)
        return -1;
    return r > 0 ? 1 : 0;
}

// Reads n bytes, waiting at most until the deadline; false at its end, at
// the end of the stream or on a signal.
bool read_all(int fd, void* buffer, size_t n, std::chrono::steady_clock::time_point deadline)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (n) {
        const int w = wait_readable(fd, deadline);
        if (w < 0)
            return false;
        if (w == 0)
            continue;
        ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

// The capture's stream, read in large pieces: each read takes as much as
// has come, and the frames are taken from the buffer it filled.
class stream_reader {
public:
    explicit stream_reader(int fd) : fd(fd), buffer(256u << 10) {}

    // Makes n bytes (at most a frame and its length word) ready at data():
    // false at the deadline, at the end of the stream or on a signal.
    bool want(size_t n, std::chrono::steady_clock::time_point deadline)
    {
        if (end - begin >= n)
            return true;
        if (buffer.size() - begin < n) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        while (end - begin < n) {
            const int w = wait_readable(fd, deadline);
            if (w < 0)
                return false;
            if (w == 0)
                continue;
            ssize_t got = ::read(fd, buffer.data() + end, buffer.size() - end);
            if (got <= 0)
                return false;
            end += size_t(got);
            gettimeofday(&arrived, nullptr);
        }
        return true;
    }
    const uint8_t* data() const { return buffer.data() + begin; }
    void consume(size_t n) { begin += n; }
    // When the last read returned: the time stamp of the frames it brought.
    timeval arrival() const { return arrived; }

private:
    int fd;
    std::vector<uint8_t> buffer;
    size_t begin = 0, end = 0;
    timeval arrived{};
};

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

int inject(int fd, const ndis::frame_request& r)
{
    const std::vector<uint8_t> request = ndis::encode_frame_request(r);
    if (!ndis::write_exact(fd, request.data(), request.size()))
        return fail("nthost closed the connection");
    uint8_t answer[4];
    if (!read_all(fd, answer, 4, std::chrono::steady_clock::now() + std::chrono::seconds(30)))
        return fail("no answer from nthost");
    if (le32(answer) != 0)
        return fail(std::string("nthost answered ") + answer_text(le32(answer)));
    std::printf("ndisframe: injected %zu frames\n", r.frames.size());
    return 0;
}

int capture(int fd, const ndis::frame_request& r, const std::string& file, uint32_t medium, uint64_t count,
            int seconds)
{
    pcap_t* dead = pcap_open_dead(frame_tool::pcap_link_type(medium), int(ndis::max_frame));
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
    const std::vector<uint8_t> request = ndis::encode_frame_request(r);
    if (!ndis::write_exact(fd, request.data(), request.size()) || !read_all(fd, answer, 4, deadline)) {
        result = fail("no answer from nthost");
    } else if (le32(answer) != 0) {
        result = fail(std::string("nthost answered ") + answer_text(le32(answer)));
    } else {
        std::printf("ndisframe: capturing\n");
        std::fflush(stdout);
        uint64_t n = 0;
        stream_reader in(fd);
        while (!count || n < count) {
            if (!in.want(4, deadline))
                break;
            uint32_t size = le32(in.data());
            if (size == 0 || size > ndis::max_frame) {
                result = fail("nthost sent a frame of " + std::to_string(size) + " bytes");
                break;
            }
            if (!in.want(4 + size_t(size), deadline))
                break;
            pcap_pkthdr h{};
            h.ts = in.arrival();
            h.caplen = h.len = size;
            pcap_dump(reinterpret_cast<u_char*>(out), &h, in.data() + 4);
            in.consume(4 + size_t(size));
            ++n;
        }
        std::printf("ndisframe: captured %llu frames\n", (unsigned long long)n);
        std::fflush(stdout);
        if (!result && count && n < count)
            result = fail("fewer frames than --count " + std::to_string(count) + " arrived within " +
                          std::to_string(seconds) + " s");
    }
    pcap_dump_close(out);
    pcap_close(dead);
    return result;
}

// The medium of the adapter with the key name given (Ethernet when the
// machine root does not describe it: nthost then refuses the request).
uint32_t adapter_medium(const std::string& key_name)
{
    std::vector<std::string> notes;
    for (const ndis::described_adapter& a : ndis::adapters_in_registry(notes)) {
        std::string key;
        machine::to_utf8(a.description.key_name, key);
        if (key == key_name)
            return a.description.medium;
    }
    return ndis::medium_802_3;
}

// The backend of adapter 0001: "sim", or "tap" with its interfaces.
struct backend_choice {
    std::string backend;   // empty: leave the keys as they are
    std::string tap, wire, net_namespace;
};

std::u16string utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The network class key's adapter keys, or one simulated Ethernet adapter
// written when there is none; then adapter 0001 on the backend chosen.
int describe(const backend_choice& choice)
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
    if (adapters && choice.backend.empty()) {
        std::printf("ndisframe: %u adapter(s) described already\n", adapters);
        return 0;
    }
    // A root with adapters keeps them; only the backend of 0001 changes.
    if (!adapters)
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
    if (!adapters)
        std::printf("ndisframe: adapter 0001 described (simulated Ethernet)\n");
    if (choice.backend.empty())
        return 0;
    st = r->transact([&] {
        machine::key_id a;
        nt::status s = r->create_key(key, u"0001", a);
        // Only what the choice names: --sim leaves a tap adapter's names.
        auto text = [&](std::u16string_view n, const std::string& v) {
            if (nt::success(s) && !v.empty())
                s = r->set_value(a, n, machine::reg_sz, machine::reg_sz_bytes(utf16(v)));
        };
        text(u"Backend", choice.backend);
        if (choice.backend == "tap")
            text(u"DriverDesc", "TAP Ethernet Adapter");
        // The simulated line as the default line is built: the access router,
        // two routers of the provider's network and the far end, four hops
        // out, 20 ms away.
        if (choice.backend == "sim") {
            text(u"PathRouters", "192.168.1.1 203.0.113.2 203.0.113.6");
            text(u"PathFarEnd", "198.51.100.10");
            if (nt::success(s))
                s = r->set_value(a, u"PathDelayMs", machine::reg_dword, machine::reg_dword_bytes(20));
        }
        text(u"TapName", choice.tap);
        text(u"WireName", choice.wire);
        text(u"Namespace", choice.net_namespace);
        return s;
    });
    if (!nt::success(st))
        return fail("cannot write the adapter key");
    if (choice.backend == "tap")
        std::printf("ndisframe: adapter 0001 on the tap backend (TAP %s, wire %s%s%s)\n", choice.tap.c_str(),
                    choice.wire.c_str(), choice.net_namespace.empty() ? "" : ", namespace ",
                    choice.net_namespace.c_str());
    else
        std::printf("ndisframe: adapter 0001 on the sim backend (routers 192.168.1.1 203.0.113.2 203.0.113.6, far end "
                    "198.51.100.10, 20 ms)\n");
    return 0;
}

// The options of describe; false for anything else.
bool parse_describe(const std::vector<std::string>& args, backend_choice& c)
{
    if (args.size() == 1 && args[0] == "--sim") {
        c.backend = "sim";
        return true;
    }
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].size() >= 16)
            return false;
        if (args[i] == "--tap")
            c.tap = args[i + 1];
        else if (args[i] == "--wire")
            c.wire = args[i + 1];
        else if (args[i] == "--namespace")
            c.net_namespace = args[i + 1];
        else
            return false;
    }
    if (args.empty())
        return true;
    c.backend = "tap";
    return !c.tap.empty() && !c.wire.empty();
}

// A bad command line: one sentence that names what is wrong, exit code 2.
int refuse(const std::string& text)
{
    std::fprintf(stderr, "ndisframe: %s\n", text.c_str());
    return 2;
}

// Why the frame socket could not be reached, from connect's error.
std::string socket_failure(const std::string& path, int error)
{
    if (error == EACCES || error == EPERM)
        return "permission denied on the frame socket " + path + ": this user may not use that nthost's frames";
    if (error == ENOENT || error == ECONNREFUSED)
        return "no nthost serves frames at " + path;
    return "cannot reach the frame socket " + path + ": " + std::strerror(error);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* usage = "usage: ndisframe [--root DIR] inject ADAPTER protocol|wire FILE\n"
                        "       ndisframe [--root DIR] capture ADAPTER protocol|wire FILE [--count N] [--seconds S]\n"
                        "                 (waits S seconds, 10 by default; fewer than N frames: exit code 1)\n"
                        "       ndisframe [--root DIR] describe [--sim | --tap NAME --wire NAME [--namespace NS]]\n";
    auto print_usage = [usage] {
        std::fputs(usage, stderr);
        std::fputs(frame_tool::route_usage, stderr);
    };
    if (args.size() >= 2 && args[0] == "--root") {
        machine::set_root_override(std::filesystem::absolute(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!args.empty() && args[0] == "describe") {
        backend_choice c;
        if (!parse_describe(std::vector<std::string>(args.begin() + 1, args.end()), c)) {
            print_usage();
            return 2;
        }
        return describe(c);
    }
    if (!args.empty() && args[0] == "route")
        return frame_tool::route_command(std::vector<std::string>(args.begin() + 1, args.end()));
    if (args.size() < 4 || (args[0] != "inject" && args[0] != "capture")) {
        print_usage();
        return 2;
    }
    if (args[1].empty() || args[1].size() > ndis::max_adapter_name)
        return refuse("the adapter is named by its key under the network class key (\"0001\"), of 1 to " +
                      std::to_string(ndis::max_adapter_name) + " characters, not '" + args[1] + "'");
    if (args[2] != "protocol" && args[2] != "wire")
        return refuse("frames go in and out on the side 'protocol' (the stack's) or 'wire', not '" + args[2] + "'");
    uint64_t count = 0;
    int seconds = 10;
    for (size_t i = 4; i < args.size(); i += 2) {
        if (args[0] == "inject")
            return refuse("inject takes nothing after the file, not '" + args[i] + "'");
        if (args[i] != "--count" && args[i] != "--seconds")
            return refuse("capture takes --count N and --seconds S after the file, not '" + args[i] + "'");
        if (i + 1 >= args.size())
            return refuse(args[i] + " needs a number after it");
        char* end = nullptr;
        const std::string& text = args[i + 1];
        unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || *end || v > 1'000'000'000)
            return refuse(args[i] + " takes a whole number from 0 to 1000000000, not '" + text + "'");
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
    // The adapter's medium decides the pcap link type (raw IP on a mobile
    // broadband adapter); a file that cannot be injected is refused before
    // nthost is asked.
    const uint32_t medium = adapter_medium(r.adapter);
    if (r.op == ndis::frame_op::inject) {
        std::string error;
        if (!frame_tool::read_pcap_frames(args[3], medium, r.frames, error))
            return fail(error);
    }
    std::string path = ndis::frame_socket_path(machine::root_path().string());
    int fd = ndis::connect_frame_socket(path);
    if (fd < 0)
        return fail(socket_failure(path, errno));
    int result = r.op == ndis::frame_op::inject ? inject(fd, r) : capture(fd, r, args[3], medium, count, seconds);
    ::close(fd);
    return result;
}
