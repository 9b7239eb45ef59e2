// mailslot.cpp: mailslot ends over Unix datagram sockets, bound below
// ROOT/objects/mailslot through a descriptor of that folder so that the
// socket path stays short whatever the root's length.
#include "platform/win32/mailslot/mailslot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

constexpr uint32_t largest_message = 65536;
constexpr char16_t prefix[] = u"\\\\.\\mailslot\\";

// One end of a mailslot, owning its descriptors until the last reference goes. A server end is
// bound to the socket file and keeps the folder open to remove that file later; a client end is
// only connected and has -1 as its folder.
class mailslot_object final : public kernel_object {
public:
    mailslot_object(int socket, int folder, std::string name, uint32_t max_size, uint32_t timeout)
        : fd(socket), dir(folder), file(std::move(name)), max_message_size(max_size), read_timeout(timeout)
    {
    }
    ~mailslot_object() override
    {
        // Only the server removes the socket file; a client closing must leave it for others. The
        // name is relative to dir, so this has to come before dir is closed.
        if (server) ::unlinkat(dir, file.c_str(), 0);
        ::close(fd);
        if (dir >= 0) ::close(dir);
    }

    int fd;
    int dir;
    std::string file;
    uint32_t max_message_size;
    uint32_t read_timeout;
    // Set by create_mailslot_w after the bind has succeeded. object_of uses it to keep reads to
    // server ends and writes to client ends.
    bool server = false;
};

bool fail(uint32_t error)
{
    set_last_error(error);
    return false;
}

// The socket's file name: the name folded and turned to hex, so that any
// name is a safe, case-free file name.
bool socket_name(const char16_t* path, std::string& name)
{
    if (!path) return false;
    std::u16string_view p(path);
    const std::u16string_view want(prefix);
    // A path that is only the prefix, with no name after it, is refused as well.
    if (p.size() <= want.size() || !machine::names_equal(p.substr(0, want.size()), want)) return false;
    std::string utf8;
    if (!machine::to_utf8(machine::fold_name(p.substr(want.size())), utf8) || utf8.size() > 100) return false;
    static const char digits[] = "0123456789abcdef";
    // Two digits for each byte, high half first: a backslash, 0x5c, becomes "5c". The digits are
    // appended, so the caller passes an empty string.
    for (unsigned char c : utf8) {
        name += digits[c >> 4];
        name += digits[c & 15];
    }
    return true;
}

// A failure to create the folders is not reported here; it shows when the open returns -1. The
// caller closes the descriptor.
int open_folder()
{
    const std::filesystem::path folder = machine::root_path() / "objects" / "mailslot";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Names the socket through the open folder: dir 5 and name "61" give "/proc/self/fd/5/61", 18
// characters, and length counts the NUL as well. The address only works while dir is open, so dir
// may be closed only after the bind or connect.
sockaddr_un address_in(int dir, const std::string& name, socklen_t& length)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
}

// An end of the wrong kind is refused with error_invalid_handle, as if it were no mailslot handle
// for that call.
std::shared_ptr<mailslot_object> object_of(handle h, bool server)
{
    auto slot = reference_handle_as<mailslot_object>(h);
    if (slot && slot->server != server) {
        set_last_error(error_invalid_handle);
        return nullptr;
    }
    return slot;
}

}  // namespace

handle create_mailslot_w(const char16_t* path, uint32_t max_message_size, uint32_t read_timeout_ms)
{
    std::string name;
    if (!socket_name(path, name)) {
        set_last_error(error_invalid_name);
        return invalid_handle_value;
    }
    const int dir = open_folder();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (dir < 0 || fd < 0) {
        // Either of the two may have succeeded, and no object owns them yet, so each is closed
        // here if it is open.
        if (dir >= 0) ::close(dir);
        if (fd >= 0) ::close(fd);
        set_last_error(error_not_enough_memory);
        return invalid_handle_value;
    }
    socklen_t length;
    sockaddr_un a = address_in(dir, name, length);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), length);
    if (rc != 0 && errno == EADDRINUSE) {
        // A socket file whose server is gone (it died) is taken over; a live
        // server keeps its name.
        const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Connecting to a datagram socket file succeeds only while a socket is bound to it, so a
        // file left behind by a dead process refuses.
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&a), length) == 0;
        if (probe >= 0) ::close(probe);
        // The old file must go before the second bind, which would otherwise fail on it again.
        rc = live || ::unlinkat(dir, name.c_str(), 0) != 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr*>(&a), length);
        // The probe's calls may have changed errno, which the error choice below reads.
        if (rc != 0) errno = EADDRINUSE;
    }
    if (rc != 0) {
        // Kept before the two closes, as they may change errno.
        const bool taken = errno == EADDRINUSE;
        ::close(fd);
        ::close(dir);
        set_last_error(taken ? error_already_exists : error_access_denied);
        return invalid_handle_value;
    }
    // A limit of 0, or one of 65536 and above, becomes 65536; 400 stays 400.
    const uint32_t max = max_message_size && max_message_size < largest_message ? max_message_size : largest_message;
    auto slot = std::make_shared<mailslot_object>(fd, dir, name, max, read_timeout_ms);
    // From here the object owns both descriptors and the socket file, so if insert_handle fails,
    // its destructor cleans all of them up.
    slot->server = true;
    handle h = insert_handle(slot);
    if (!h) return invalid_handle_value;
    set_last_error(error_success);
    return h;
}

bool get_mailslot_info(handle server, uint32_t* max_message_size, uint32_t* next_size, uint32_t* message_count,
                       uint32_t* read_timeout_ms)
{
    auto slot = object_of(server, true);
    if (!slot) return false;
    if (max_message_size) *max_message_size = slot->max_message_size;
    if (read_timeout_ms) *read_timeout_ms = slot->read_timeout;
    // Peeking with MSG_TRUNC and no buffer returns the waiting message's full length and leaves it
    // in the queue. An empty message gives 0, which differs from the -1 for none.
    const ssize_t n = ::recv(slot->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (next_size) *next_size = n >= 0 ? uint32_t(n) : mailslot_no_message;
    // Only whether a message waits can be seen without reading: 0 or 1.
    if (message_count) *message_count = n >= 0 ? 1 : 0;
    set_last_error(error_success);
    return true;
}

bool read_mailslot(handle server, void* buffer, uint32_t size, uint32_t* bytes_read)
{
    if (bytes_read) *bytes_read = 0;
    auto slot = object_of(server, true);
    if (!slot) return false;
    pollfd p{slot->fd, POLLIN, 0};
    // poll takes -1 as waiting without end. Other timeouts are capped at 2^30 ms so that they stay
    // positive as an int; 0 returns at once.
    const int timeout = slot->read_timeout == mailslot_wait_forever ? -1 : int(std::min<uint32_t>(slot->read_timeout, 1u << 30));
    int ready;
    do ready = ::poll(&p, 1, timeout);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return fail(error_sem_timeout);
    const ssize_t next = ::recv(slot->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    // Another reader may have taken the message since poll returned; that counts as a timeout too.
    if (next < 0) return fail(error_sem_timeout);
    // The message has only been peeked at, so it stays queued and the caller can come back with a
    // larger buffer.
    if (uint32_t(next) > size) return fail(error_insufficient_buffer);
    const ssize_t n = ::recv(slot->fd, buffer, size, MSG_DONTWAIT);
    if (n < 0) return fail(error_sem_timeout);
    if (bytes_read) *bytes_read = uint32_t(n);
    set_last_error(error_success);
    return true;
}

handle open_mailslot_w(const char16_t* path, uint32_t desired_access, uint32_t, uint32_t creation_disposition)
{
    std::string name;
    if (!socket_name(path, name) || creation_disposition != open_existing ||
        !(desired_access & (generic_write | file_write_data))) {
        set_last_error(error_invalid_parameter);
        return invalid_handle_value;
    }
    const int dir = open_folder();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    sockaddr_un a{};
    if (dir >= 0) a = address_in(dir, name, length);
    // The connect resolves the path once, so the folder is closed right after it, whether it
    // succeeded or not.
    const bool connected = dir >= 0 && fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), length) == 0;
    if (dir >= 0) ::close(dir);
    if (!connected) {
        if (fd >= 0) ::close(fd);
        set_last_error(error_file_not_found);
        return invalid_handle_value;
    }
    // No folder and server left false: closing this end does not touch the server's socket file.
    handle h = insert_handle(std::make_shared<mailslot_object>(fd, -1, name, largest_message, 0));
    if (!h) return invalid_handle_value;
    set_last_error(error_success);
    return h;
}

bool write_mailslot(handle client, const void* data, uint32_t size, uint32_t* bytes_written)
{
    if (bytes_written) *bytes_written = 0;
    auto slot = object_of(client, false);
    if (!slot) return false;
    if (size > largest_message) return fail(error_invalid_parameter);
    ssize_t n;
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the process.
    do n = ::send(slot->fd, data, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // A datagram is sent whole or not at all. ECONNREFUSED means that the server's socket has
    // closed since this end connected.
    if (n != ssize_t(size)) return fail(n < 0 && errno == ECONNREFUSED ? error_bad_netpath : error_gen_failure);
    if (bytes_written) *bytes_written = uint32_t(n);
    set_last_error(error_success);
    return true;
}

}  // namespace win
