// frame_protocol.h: the requests by which the frame tool reaches a running
// nthost's simulated adapters: inject frames on the protocol side or the
// wire side of an adapter, or capture the frames that leave one side.
//
// A request is a 32-bit length (little-endian, at most max_request bytes)
// followed by that many bytes: "KVF1", the operation (1 inject, 2 capture),
// the side (0 protocol, 1 wire), the adapter's key name as UTF-8 (16-bit
// length, at most 64 bytes), and for an inject a 32-bit count of frames (at
// most max_frames), each a 32-bit length (1 to max_frame bytes) and its
// bytes. The answer is a 32-bit status (0 accepted); a capture then sends
// each frame that leaves the side as a 32-bit length and its bytes until
// either end closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ndis {

inline constexpr uint32_t max_request = 64u << 20;
inline constexpr uint32_t max_frames = 65536;
inline constexpr uint32_t max_frame = 65535;
inline constexpr uint32_t max_adapter_name = 64;

enum class frame_op : uint8_t { inject = 1, capture = 2 };
enum class frame_side : uint8_t { protocol = 0, wire = 1 };

struct frame_request {
    frame_op op = frame_op::inject;
    frame_side side = frame_side::protocol;
    std::string adapter;
    std::vector<std::vector<uint8_t>> frames;
};

// Answers to a request.
enum class frame_answer : uint32_t { accepted = 0, bad_request = 1, no_adapter = 2, refused = 3 };

// The body of a request (without its length word); false for anything that
// is not exactly one well-formed request.
bool parse_frame_request(const uint8_t* data, size_t size, frame_request& out);
// The whole request, length word first.
std::vector<uint8_t> encode_frame_request(const frame_request& r);
// The socket a root's nthost serves the requests on.
std::string frame_socket_path(const std::string& root);

}  // namespace ndis
