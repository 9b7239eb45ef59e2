// remote_wire.cpp: encoding of the local-server frames and values, and the
// socket under ROOT/objects/com that names a class's server.
#include "platform/com/remote_wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace com::wire {

// Turns values into bytes and back, wraps bodies in length-prefixed frames and moves those frames
// over a stream socket. A writer appends fields with nothing between them, so a reader must take
// them in the same order and widths; numbers keep the machine's own byte order. Text is preceded
// by its count of UTF-16 units, so "ab" takes 4 + 4 bytes. The variant functions build on both and
// leave the numbering of objects to callbacks, while connect_server yields a descriptor that the
// frame functions can use.
void writer::text(std::u16string_view t)
{
    u32(uint32_t(t.size()));
    put(t.data(), t.size() * sizeof(char16_t));
}

// Failure is sticky: once ok is false, later reads give zeros too, even if bytes remain. Callers
// can therefore read several fields in a row and test ok once.
bool reader::take(void* p, size_t n)
{
    if (!ok || rest.size() < n) {
        ok = false;
        std::memset(p, 0, n);
        return false;
    }
    std::memcpy(p, rest.data(), n);
    rest.remove_prefix(n);
    return true;
}

std::u16string reader::text()
{
    const uint32_t n = u32();
    // Tested before the string is allocated, so a count cannot claim more memory than the input
    // backs. With 7 bytes left, 3 units pass and 4 fail.
    if (!ok || n > rest.size() / sizeof(char16_t)) {
        ok = false;
        return {};
    }
    std::u16string t(n, u'\0');
    take(t.data(), n * sizeof(char16_t));
    return t;
}

guid reader::id()
{
    guid g;
    take(&g, sizeof g);
    return g;
}

bool put_variant(writer& w, const variant& v, const object_to_id& name)
{
    switch (v.vt) {
    case vt_empty:
    case vt_null: w.u16(v.vt); return true;
    case vt_i2:
    case vt_bool:
        w.u16(v.vt);
        w.u16(uint16_t(v.i_val));
        return true;
    case vt_i4:
    case vt_ui4:
        w.u16(v.vt);
        w.u32(v.ul_val);
        return true;
    case vt_i8:
    case vt_ui8:
        w.u16(v.vt);
        w.u64(v.ull_val);
        return true;
    case vt_bstr:
        w.u16(v.vt);
        // A null string is written with length 0, so it comes back as an allocated empty string.
        w.text(std::u16string_view(v.bstr_val ? v.bstr_val : u"", sys_string_len(v.bstr_val)));
        return true;
    case vt_dispatch: {
        uint64_t id = 0;
        // Tested before anything is written, so a refused object leaves the writer unchanged. Null
        // skips the callback and travels as 0.
        if (v.punk_val && (!name || !name(v.punk_val, id))) return false;
        w.u16(v.vt);
        w.u64(id);
        return true;
    }
    default: return false;
    }
}

// On success the caller owns the value and must clear it. The type is stored last, so after a
// failure v is still empty and clearing it is harmless.
bool get_variant(reader& r, variant& v, const id_to_object& object)
{
    variant_init(&v);
    const uint16_t vt = r.u16();
    switch (vt) {
    case vt_empty:
    case vt_null: break;
    case vt_i2:
    case vt_bool: v.i_val = int16_t(r.u16()); break;
    case vt_i4:
    case vt_ui4: v.ul_val = r.u32(); break;
    case vt_i8:
    case vt_ui8: v.ull_val = r.u64(); break;
    case vt_bstr: {
        const std::u16string t = r.text();
        if (!r.ok) return false;
        v.bstr_val = sys_alloc_string_len(t.data(), uint32_t(t.size()));
        if (!v.bstr_val) return false;
        break;
    }
    case vt_dispatch: {
        const uint64_t id = r.u64();
        if (!r.ok) return false;
        if (id != 0) {
            v.punk_val = object ? object(id) : nullptr;
            // A nonzero number that the callback cannot resolve fails the value; it does not turn
            // into null.
            if (!v.punk_val) return false;
        }
        break;
    }
    default: return false;
    }
    if (!r.ok) return false;
    v.vt = vt;
    return true;
}

namespace {

bool write_all(int fd, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n) {
        // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE that would
        // end the process.
        const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

bool read_all(int fd, void* data, size_t n)
{
    auto* p = static_cast<uint8_t*>(data);
    while (n) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        // 0 means the peer closed; even in the middle of a field that is a failure.
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

}  // namespace

namespace {

std::string framed(const std::string& body)
{
    const uint32_t n = uint32_t(body.size());
    return std::string(reinterpret_cast<const char*>(&n), sizeof n) + body;
}

}  // namespace

bool send_frame(int fd, const std::string& body)
{
    if (body.size() > max_frame) return false;
    return send_all(fd, framed(body));
}

bool send_all(int fd, const std::string& bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// True does not mean that all was sent: a 100-byte body makes 104 bytes, and if the socket takes
// 60, rest gets the other 44. Those must go out through send_all before another frame, or the peer
// loses the frame boundaries.
bool send_frame_now(int fd, const std::string& body, std::string& rest)
{
    rest.clear();
    if (body.size() > max_frame) return false;
    const std::string whole = framed(body);
    size_t done = 0;
    while (done < whole.size()) {
        const ssize_t put = ::send(fd, whole.data() + done, whole.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (put <= 0) return false;
        done += size_t(put);
    }
    rest = whole.substr(done);
    return true;
}

bool receive_frame(int fd, std::string& body)
{
    uint32_t n = 0;
    // The length is checked before the body is allocated. It counts the body alone, without its
    // own 4 bytes.
    if (!read_all(fd, &n, sizeof n) || n > max_frame) return false;
    body.assign(n, '\0');
    return read_all(fd, body.data(), n);
}

std::filesystem::path server_socket_path(const guid& clsid)
{
    std::string name;
    machine::to_utf8(guid_text(clsid), name);
    return machine::root_path() / "objects" / "com" / name;
}

int connect_server(const guid& clsid)
{
    // Through a descriptor of the folder, so that the address stays short
    // whatever the root's length.
    const std::filesystem::path path = server_socket_path(clsid);
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The kernel resolves this path during connect, so dir has to stay open until that call has
    // returned.
    const std::string address = "/proc/self/fd/" + std::to_string(dir) + "/" + path.filename().string();
    std::memcpy(a.sun_path, address.c_str(), address.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), length) == 0;
    ::close(dir);
    if (ok) {
        // Only a server of the same user is believed.
        ucred cred{};
        socklen_t size = sizeof cred;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
    }
    if (!ok) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace com::wire
