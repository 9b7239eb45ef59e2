// frame_protocol.cpp: reading and writing the frame tool's requests.
#include "platform/ndis/frame_protocol.h"

#include <cstring>

namespace ndis {
namespace {

// Turns a request body into a frame_request and back, with the same little-endian field order both
// ways. Parsing moves a cursor over the caller's bytes and stops at the first field that is short
// or out of range. Encoding builds the body first and then puts its length in front, a word the
// parser must not be given.
struct cursor {
    const uint8_t* p;
    size_t left;
    // All or nothing: a short read copies nothing and leaves the cursor where it was.
    bool take(void* out, size_t n)
    {
        if (n > left)
            return false;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
    template <typename T>
    bool number(T& v)
    {
        uint8_t b[sizeof(T)];
        if (!take(b, sizeof b))
            return false;
        v = 0;
        // Goes from the last byte down, so the first ends up lowest: 34 12 reads as 0x1234.
        for (size_t i = sizeof b; i-- > 0;)
            v = T(v << 8 | b[i]);
        return true;
    }
};

template <typename T>
void put(std::vector<uint8_t>& out, T v)
{
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

bool parse_frame_request(const uint8_t* data, size_t size, frame_request& out)
{
    cursor c{data, size};
    char magic[4];
    uint8_t op = 0, side = 0;
    uint16_t name_length = 0;
    if (!c.take(magic, 4) || std::memcmp(magic, "KVF1", 4) != 0 || !c.number(op) || !c.number(side) ||
        !c.number(name_length))
        return false;
    if ((op != uint8_t(frame_op::inject) && op != uint8_t(frame_op::capture)) || side > 1 || name_length == 0 ||
        name_length > max_adapter_name)
        return false;
    out.op = frame_op(op);
    out.side = frame_side(side);
    out.adapter.resize(name_length);
    if (!c.take(out.adapter.data(), name_length))
        return false;
    // Drops frames left from an earlier use of out; a parse that fails later still leaves out
    // partly filled.
    out.frames.clear();
    if (out.op == frame_op::capture)
        return c.left == 0;
    uint32_t count = 0;
    if (!c.number(count) || count == 0 || count > max_frames)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        // Checking against c.left before allocating keeps a false length from reserving memory,
        // and means the take below cannot fail.
        if (!c.number(length) || length == 0 || length > max_frame || length > c.left)
            return false;
        std::vector<uint8_t>& f = out.frames.emplace_back(length);
        c.take(f.data(), length);
    }
    return c.left == 0;
}

std::vector<uint8_t> encode_frame_request(const frame_request& r)
{
    std::vector<uint8_t> body = {'K', 'V', 'F', '1', uint8_t(r.op), uint8_t(r.side)};
    put(body, uint16_t(r.adapter.size()));
    body.insert(body.end(), r.adapter.begin(), r.adapter.end());
    if (r.op == frame_op::inject) {
        put(body, uint32_t(r.frames.size()));
        for (const std::vector<uint8_t>& f : r.frames) {
            put(body, uint32_t(f.size()));
            body.insert(body.end(), f.begin(), f.end());
        }
    }
    // The length word does not count itself: a capture on "eth0" has a 12-byte body and goes out
    // as 16 bytes.
    std::vector<uint8_t> out;
    put(out, uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string frame_socket_path(const std::string& root) { return root + "/objects/ndis/frames.sock"; }

}  // namespace ndis
