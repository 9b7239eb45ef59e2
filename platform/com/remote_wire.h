// remote_wire.h: the frames between a local server's class object and its
// clients: requests on IDispatch objects that live in the server, their
// answers, and VARIANT values with objects named by the server's ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/com/dispatch.h"

namespace com::wire {

enum class op : uint8_t {
    create = 1,            // iid → hr, object
    query_interface = 2,   // object, iid → hr
    release = 3,           // object → hr
    type_info_count = 4,   // object → hr, count
    type_info = 5,         // object, index, lcid → hr
    ids_of_names = 6,      // object, iid, lcid, names → hr, ids
    invoke = 7,            // object, id, iid, lcid, flags, args, named ids, want result → hr, result, arg_err, excep
};

// Bounds of one frame and of what it may carry.
inline constexpr uint32_t max_frame = 1u << 20;
inline constexpr uint32_t max_items = 64;   // arguments, named arguments, names

class writer {
public:
    void u8(uint8_t v) { bytes.push_back(char(v)); }
    void u16(uint16_t v) { put(&v, sizeof v); }
    void u32(uint32_t v) { put(&v, sizeof v); }
    void u64(uint64_t v) { put(&v, sizeof v); }
    void text(std::u16string_view t);
    void id(const guid& g) { put(&g, sizeof g); }
    std::string bytes;

private:
    void put(const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); }
};

// Reads what a writer wrote; a read past the end sets ok false and gives 0.
class reader {
public:
    explicit reader(std::string_view b) : rest(b) {}
    uint8_t u8() { return get<uint8_t>(); }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    std::u16string text();
    guid id();
    bool ok = true;

private:
    bool take(void* p, size_t n);
    template <class T>
    T get()
    {
        T v;
        take(&v, sizeof v);
        return v;
    }
    std::string_view rest;
};

// Objects in values: a sender names each object by a number (0 for null),
// a receiver turns the number back into an object with one reference.
using object_to_id = std::function<bool(iunknown* object, uint64_t& id)>;
using id_to_object = std::function<iunknown*(uint64_t id)>;
// False for a type that does not travel (only empty, null, i2, i4, ui4, i8,
// ui8, bool, bstr and dispatch do) or an object without a number.
bool put_variant(writer& w, const variant& v, const object_to_id& name);
bool get_variant(reader& r, variant& v, const id_to_object& object);

// A frame: its length in 32 bits, then its bytes.
bool send_frame(int fd, const std::string& body);
// As much of the frame as the socket takes now, without waiting; what it
// did not take goes to rest. False when the frame is too large or the
// socket failed.
bool send_frame_now(int fd, const std::string& body, std::string& rest);
// Sends bytes as they are, waiting as needed.
bool send_all(int fd, const std::string& bytes);
// False when the peer closed, a read failed or the frame is over max_frame.
bool receive_frame(int fd, std::string& body);

// The socket of a class's local server: ROOT/objects/com/{CLSID}.
std::filesystem::path server_socket_path(const guid& clsid);
// Connects a stream socket to it; -1 when no server listens there.
int connect_server(const guid& clsid);

}  // namespace com::wire
