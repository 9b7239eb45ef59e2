// frame_request_fuzz.cpp: the frame tool's requests as nthost reads them,
// from any bytes; a request that parses encodes back to the same bytes. An
// inject request's frames then go into a tap adapter as nthost's frame
// server puts them in, where the process can have a network namespace of
// its own with a TAP device (as root): no filter takes them, as no port
// takes the frames of a closed one, so the protocol side's leave on the wire
// and come back on the backend's threads. A full-size frame from the wire's
// peer after each input fills the backend's receive buffers.
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/ndis/adapter.h"
#include "platform/ndis/frame_protocol.h"
#include "platform/ndis/frame_server.h"
#include "platform/ndis/tap.h"

namespace {

// A TAP device (kvtap) and a veth pair (kvwire, the adapter's wire; kvpeer)
// in a network namespace of the process's own, which ends with it; the tap
// adapter over them. No adapter where it cannot be made.
struct tap_line {
    std::unique_ptr<ndis::adapter> a;
    ndis::tap_wire* wire = nullptr;
    int peer = -1;   // a packet socket on kvpeer

    tap_line()
    {
        if (::geteuid() != 0 || !std::filesystem::exists("/dev/net/tun") || ::unshare(CLONE_NEWNET) != 0)
            return;
        for (const char* step : {"tuntap add dev kvtap mode tap", "link add kvwire type veth peer name kvpeer",
                                 "link set kvtap up", "link set kvwire up", "link set kvpeer up"})
            if (std::system(("ip " + std::string(step) + " >/dev/null 2>&1").c_str()) != 0)
                return;
        ndis::adapter_description description;
        description.key_name = u"0001";
        std::string why;
        std::unique_ptr<ndis::tap_wire> opened = ndis::open_tap_wire({"kvtap", "kvwire", ""}, description, why);
        if (!opened)
            return;
        wire = opened.get();
        a = std::make_unique<ndis::adapter>(description, std::move(opened));
        peer = ::socket(AF_PACKET, SOCK_RAW, 0);
        if (!a->start_wire() || peer < 0)
            a.reset();
    }
    ~tap_line()
    {
        a.reset();
        if (peer >= 0)
            ::close(peer);
    }

    // Waits for the condition; a minute without it is a hang.
    template <class Condition>
    static void await(Condition done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                std::abort();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    void inject(ndis::frame_request& r)
    {
        ndis::inject_frames(*a, r);
        // Every list is back: the sent ones completed on the backend's threads.
        await([&] { return a->sends_outstanding() == 0 && a->receives_outstanding() == 0; });
        const uint64_t read = wire->counts().from_wire;
        uint8_t frame[1514] = {0x02, 0, 0, 0, 0x77, 0x02, 0x02, 0, 0, 0, 0x77, 0x01, 0x88, 0xB5};
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = int(::if_nametoindex("kvpeer"));
        to.sll_halen = 6;
        if (::sendto(peer, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof frame)
            await([&] { return wire->counts().from_wire > read; });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ndis::frame_request r;
    if (!ndis::parse_frame_request(data, size, r))
        return 0;
    std::vector<uint8_t> again = ndis::encode_frame_request(r);
    if (again.size() != size + 4 || std::memcmp(again.data() + 4, data, size) != 0)
        std::abort();
    static tap_line line;
    if (r.op == ndis::frame_op::inject && line.a)
        line.inject(r);
    return 0;
}
