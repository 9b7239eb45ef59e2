// bin_console.cpp: the binary hello request of the console tool.
#include "kez/bin_console.h"

#include <cstring>
#include <vector>

#include "common/drvcall/bin_command.h"
#include "common/trace/tracer.h"
#include "kez/hex_dump.h"

namespace kez {

namespace {
constexpr uint32_t hello_reply_room = 4096;
}  // namespace

int bin_nop(win::handle device, bool hex, bool time)
{
    const uint32_t words[] = {cl::bin_request_magic, cl::bin_request_version, cl::bin_all_ports,
                              cl::bin_request_hello};
    uint8_t request[sizeof words];
    std::memcpy(request, words, sizeof words);   // little-endian words, as the host keeps them
    std::vector<uint8_t> reply(hello_reply_room);
    uint32_t received = 0;
    const uint32_t error =
        cl::ioctl_bin_command(device, cl::bin_command_ioctl, request, sizeof request, reply, received, time, true);
    if (hex)
        cl::trace_write(&cl::msg_tracer, hex_dump(reply.data(), received));
    return error != 0 ? 1 : 0;
}

int print_bin_cons(win::handle, bool, bool, bool)
{
    cl::trace_write(&cl::error_tracer, "kez: the connection table is not available in this build yet.\n");
    return 1;
}

}  // namespace kez
