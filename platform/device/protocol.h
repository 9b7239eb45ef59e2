// protocol.h: the frames between a user process and the control device over
// the device's Unix stream socket. One connection is one open handle. The
// first frame the server sends answers the open; after it, every request
// frame gets one reply frame with the same id, in the order the driver
// completes them (several may be pending at once), and a request that asks
// for it a notice first when the driver keeps it pending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace device {

inline constexpr uint32_t request_magic = 0x5152564b;   // "KVRQ"
inline constexpr uint32_t reply_magic = 0x5052564b;     // "KVRP"
inline constexpr uint32_t open_request_id = 0;          // the reply to the open
// Bounds of one request: a larger frame is refused and the handle closed.
inline constexpr uint32_t max_transfer = 16u << 20;
inline constexpr uint32_t max_descriptors = 16;

struct request_header {
    uint32_t magic;
    uint32_t id;
    uint32_t control_code;
    uint32_t input_length;      // input bytes follow the header
    uint32_t output_capacity;
    uint32_t flags;             // request_notify_pending
};
// Asks for a reply frame with status pending (0x103, no output) as soon as
// the driver keeps the request pending; its real reply follows later under
// the same id. A caller that waits for the reply itself learns so when to
// stop waiting, as a caller on the home platform learns it from the status
// that the driver's dispatch returns.
inline constexpr uint32_t request_notify_pending = 1;
inline constexpr int32_t reply_status_pending = 0x103;

struct reply_header {
    uint32_t magic;
    uint32_t id;
    int32_t status;
    uint32_t output_length;     // output bytes follow the header
    uint64_t information;
    uint32_t descriptor_count;  // descriptors ride along as SCM_RIGHTS, tags follow the output
    uint32_t refusal;           // a refused open's reason (open_refusal); 0 in every other reply
};

// Why the server refused an open before the driver saw it (the reply to the
// open with status insufficient_resources; its information is the number
// of handles of the share that is used up).
enum class open_refusal : uint32_t {
    none = 0,
    process_share = 1,   // the peer's process holds its share
    user_share = 2,      // the processes of the peer's user hold the user's share
    kept_reserve = 3,    // the handles left are kept for root and the host's user
};

// The socket of a device's user-mode name ("korvalune$d") in a machine root:
// ROOT/objects/devices/<name folded to lower case>.
std::filesystem::path socket_path(const std::filesystem::path& root, std::u16string_view user_name);

}  // namespace device
