// winsock.cpp: Winsock over BSD sockets: counted start-up, sockets with the
// platform's address layouts and option numbers, name lookup, and errno
// turned into Winsock error codes in one place.
#include "platform/net/winsock.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/winsock_internal.h"

namespace winsock {
namespace {

// Gives the host's sockets a Winsock face. Addresses and options go into the host's form through
// to_native and native_option, the host call runs, and addresses come back through from_native. A
// host failure passes through error_from_errno or gai_error into last_error, where
// wsa_get_last_error finds it. startups counts successful wsa_startup calls for the whole process;
// wsa_socket_w and getaddrinfo refuse to work while it is 0. Receives and sends also rearm
// event_watcher for the descriptor, and closesocket makes it forget the descriptor.
std::atomic<int> startups{0};
// Kept for each thread, so a failure on one thread does not overwrite the code another is about to
// read.
thread_local int last_error = 0;

// Stores the code and returns socket_error, so a failure is one return statement. bind, recv and
// the like leave last_error alone on success, so it may still hold an older code; wsa_socket_w and
// getaddrinfo reset it to 0.
int fail(int code)
{
    last_error = code;
    return socket_error;
}

// Handles too large for a descriptor become -1. The host call then fails with EBADF, which
// error_from_errno reports as wsaenotsock.
int fd_of(socket_t s)
{
    return s > socket_t(0x7FFFFFFF) ? -1 : int(s);
}

// Failure is -1 and not 0, because AF_UNSPEC is itself 0 on the host.
int native_family(int family)
{
    switch (family) {
    case af_unspec:
        return AF_UNSPEC;
    case af_inet:
        return AF_INET;
    case af_inet6:
        return AF_INET6;
    default:
        return -1;
    }
}

// A socket address of the platform's layout as the host's; 0 or a Winsock
// error.
int to_native(const sockaddr* in, int length, ::sockaddr_storage& out, socklen_t& out_length)
{
    // The two bytes of the family must be there before it can choose a layout; each branch then
    // checks the full size of its own.
    if (!in || length < int(sizeof(uint16_t)))
        return wsaefault;
    // Callers pass uninitialised storage, so this also zeroes the padding that the branches below
    // do not set.
    std::memset(&out, 0, sizeof out);
    if (in->family == af_inet) {
        if (length < int(sizeof(sockaddr_in)))
            return wsaefault;
        const auto* a = reinterpret_cast<const sockaddr_in*>(in);
        auto* n = reinterpret_cast<::sockaddr_in*>(&out);
        n->sin_family = AF_INET;
        // Copied without swapping: both layouts hold the port in network order.
        n->sin_port = a->port;
        std::memcpy(&n->sin_addr, a->addr, 4);
        out_length = sizeof(::sockaddr_in);
        return 0;
    }
    if (in->family == af_inet6) {
        if (length < int(sizeof(sockaddr_in6)))
            return wsaefault;
        const auto* a = reinterpret_cast<const sockaddr_in6*>(in);
        auto* n = reinterpret_cast<::sockaddr_in6*>(&out);
        n->sin6_family = AF_INET6;
        n->sin6_port = a->port;
        n->sin6_flowinfo = a->flowinfo;
        std::memcpy(&n->sin6_addr, a->addr, 16);
        n->sin6_scope_id = a->scope_id;
        out_length = sizeof(::sockaddr_in6);
        return 0;
    }
    return wsaeafnosupport;
}

// The host's socket address in the platform's layout; 0 or a Winsock error.
int from_native(const ::sockaddr_storage& in, sockaddr* out, int* length)
{
    if (!out || !length)
        return wsaefault;
    if (in.ss_family == AF_INET) {
        // *length comes in as the room at out and goes back as the size written; with too little
        // room nothing is written.
        if (*length < int(sizeof(sockaddr_in)))
            return wsaefault;
        const auto* n = reinterpret_cast<const ::sockaddr_in*>(&in);
        sockaddr_in a{};
        a.family = af_inet;
        a.port = n->sin_port;
        std::memcpy(a.addr, &n->sin_addr, 4);
        // Filled in a local and copied as bytes, so out needs no particular alignment.
        std::memcpy(out, &a, sizeof a);
        *length = sizeof a;
        return 0;
    }
    if (in.ss_family == AF_INET6) {
        if (*length < int(sizeof(sockaddr_in6)))
            return wsaefault;
        const auto* n = reinterpret_cast<const ::sockaddr_in6*>(&in);
        sockaddr_in6 a{};
        a.family = af_inet6;
        a.port = n->sin6_port;
        a.flowinfo = n->sin6_flowinfo;
        std::memcpy(a.addr, &n->sin6_addr, 16);
        a.scope_id = n->sin6_scope_id;
        std::memcpy(out, &a, sizeof a);
        *length = sizeof a;
        return 0;
    }
    // Another family: its family number and nothing else.
    if (*length < int(sizeof(uint16_t)))
        return wsaefault;
    // Also reached with family 0, when the host filled in no address. The caller's whole room is
    // cleared and *length stays as it was.
    std::memset(out, 0, size_t(*length));
    out->family = uint16_t(in.ss_family);
    return 0;
}

// Option level and name of the platform as the host's; false when the host
// has none (WSAENOPROTOOPT).
bool native_option(int level, int name, int& native_level, int& native_name)
{
    // The level is stored before the name is looked up, so the two outputs count only when the
    // result is true.
    if (level == sol_socket) {
        native_level = SOL_SOCKET;
        switch (name) {
        case so_reuseaddr:
            native_name = SO_REUSEADDR;
            return true;
        case so_broadcast:
            native_name = SO_BROADCAST;
            return true;
        case so_sndbuf:
            native_name = SO_SNDBUF;
            return true;
        case so_rcvbuf:
            native_name = SO_RCVBUF;
            return true;
        default:
            return false;
        }
    }
    if (level == ipproto_ip) {
        native_level = IPPROTO_IP;
        switch (name) {
        case ip_hdrincl:
            native_name = IP_HDRINCL;
            return true;
        case ip_ttl:
            native_name = IP_TTL;
            return true;
        case ip_multicast_if:
            native_name = IP_MULTICAST_IF;
            return true;
        case ip_multicast_ttl:
            native_name = IP_MULTICAST_TTL;
            return true;
        case ip_dontfragment:
            // The host's option takes a path MTU discovery mode and not a flag; setsockopt
            // translates the value to match.
            native_name = IP_MTU_DISCOVER;
            return true;
        default:
            return false;
        }
    }
    if (level == ipproto_ipv6) {
        native_level = IPPROTO_IPV6;
        switch (name) {
        case ipv6_hdrincl:
            native_name = 36;   // IPV6_HDRINCL of the host
            return true;
        case ipv6_unicast_hops:
            native_name = IPV6_UNICAST_HOPS;
            return true;
        case ipv6_multicast_if:
            native_name = IPV6_MULTICAST_IF;
            return true;
        case ipv6_multicast_hops:
            native_name = IPV6_MULTICAST_HOPS;
            return true;
        default:
            return false;
        }
    }
    return false;
}

// Must run straight after the host's getaddrinfo: for EAI_SYSTEM the cause is in errno, which
// another call could overwrite.
int gai_error(int code)
{
    switch (code) {
    case EAI_NONAME:
        return wsahost_not_found;
    case EAI_AGAIN:
        return wsatry_again;
    case EAI_FAMILY:
        return wsaeafnosupport;
    case EAI_MEMORY:
        return 8;   // WSA_NOT_ENOUGH_MEMORY
    case EAI_SERVICE:
        return 10109;   // WSATYPE_NOT_FOUND
    case EAI_SOCKTYPE:
        return wsaesocktnosupport;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return wsano_data;
    case EAI_SYSTEM:
        return error_from_errno(errno);
    default:
        return wsano_recovery;
    }
}

}  // namespace

// Several errno values share one Winsock code, so the mapping cannot be reversed. An errno without
// a case becomes wsaeinval.
int error_from_errno(int e)
{
    switch (e) {
    case 0:
        return 0;
    case EINTR:
        return wsaeintr;
    case EBADF:
        return wsaenotsock;
    case EACCES:
    case EPERM:
        return wsaeacces;
    case EFAULT:
        return wsaefault;
    case EINVAL:
        return wsaeinval;
    case EMFILE:
    case ENFILE:
        return wsaemfile;
    // EWOULDBLOCK is the same number on Linux, so a second case for it would not compile.
    case EAGAIN:
        return wsaewouldblock;
    case EINPROGRESS:
        return wsaewouldblock;   // a non-blocking connect under way
    case EALREADY:
        return wsaealready;
    case ENOTSOCK:
        return wsaenotsock;
    case EDESTADDRREQ:
        return wsaedestaddrreq;
    case EMSGSIZE:
        return wsaemsgsize;
    case EPROTOTYPE:
        return wsaeprototype;
    case ENOPROTOOPT:
        return wsaenoprotoopt;
    case EPROTONOSUPPORT:
        return wsaeprotonosupport;
    case ESOCKTNOSUPPORT:
        return wsaesocktnosupport;
    case EOPNOTSUPP:
        return wsaeopnotsupp;
    case EPFNOSUPPORT:
        return wsaepfnosupport;
    case EAFNOSUPPORT:
        return wsaeafnosupport;
    case EADDRINUSE:
        return wsaeaddrinuse;
    case EADDRNOTAVAIL:
        return wsaeaddrnotavail;
    case ENETDOWN:
        return wsaenetdown;
    case ENETUNREACH:
        return wsaenetunreach;
    case ENETRESET:
        return wsaenetreset;
    case ECONNABORTED:
        return wsaeconnaborted;
    case ECONNRESET:
    case EPIPE:
        return wsaeconnreset;
    case ENOBUFS:
    case ENOMEM:
        return wsaenobufs;
    case EISCONN:
        return wsaeisconn;
    case ENOTCONN:
        return wsaenotconn;
    case ESHUTDOWN:
        return wsaeshutdown;
    case ETIMEDOUT:
        return wsaetimedout;
    case ECONNREFUSED:
        return wsaeconnrefused;
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return wsaehostunreach;
    default:
        return wsaeinval;
    }
}

int wsa_address_to_string_w(const sockaddr* address, uint32_t address_length, void*, char16_t* out,
                            uint32_t* length)
{
    if (!address || !length) {
        wsa_set_last_error(wsaefault);
        return -1;
    }
    char text[INET6_ADDRSTRLEN] = {};
    std::string result;
    if (address->family == af_inet && address_length >= sizeof(sockaddr_in)) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, a->addr, text, sizeof text);
        result = text;
        if (a->port) result += ":" + std::to_string(ntohs(a->port));
    } else if (address->family == af_inet6 && address_length >= sizeof(sockaddr_in6)) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, a->addr, text, sizeof text);
        result = text;
        if (a->scope_id) result += "%" + std::to_string(a->scope_id);
        if (a->port) result = "[" + result + "]:" + std::to_string(ntohs(a->port));
    } else {
        wsa_set_last_error(wsaeinval);
        return -1;
    }
    if (!out || *length < result.size() + 1) {
        *length = uint32_t(result.size() + 1);
        wsa_set_last_error(wsaefault);
        return -1;
    }
    // The text is plain ASCII, so each byte widens to one UTF-16 unit.
    for (size_t i = 0; i < result.size(); ++i) out[i] = char16_t(uint8_t(result[i]));
    out[result.size()] = 0;
    *length = uint32_t(result.size() + 1);
    return 0;
}

// The low byte is the major version and the high byte the minor: 0x0202 is 2.2, and 0x0001 is 1.0,
// which is refused as below 1.1. data is filled in either way. The error is returned directly and
// not put into last_error, and a refused call does not count, so it needs no wsa_cleanup.
int wsa_startup(uint16_t version, wsadata* data)
{
    const uint8_t major = uint8_t(version), minor = uint8_t(version >> 8);
    if (data) {
        *data = wsadata{};
        data->version = 0x0202;
        data->high_version = 0x0202;
        std::strcpy(data->description, "WinSock 2.0");
        std::strcpy(data->system_status, "Running");
    }
    if (major < 1 || (major == 1 && minor < 1))
        return wsavernotsupported;
    ++startups;
    return 0;
}

int wsa_cleanup()
{
    // Lowers the count only while it is above 0. A failed exchange reloads n, so calls racing on
    // several threads cannot take it below zero.
    int n = startups.load();
    while (n > 0 && !startups.compare_exchange_weak(n, n - 1)) {
    }
    // After a successful exchange n still holds the count from before, so n <= 0 means there was
    // nothing to undo.
    if (n <= 0)
        return fail(wsanotinitialised);
    return 0;
}

int wsa_get_last_error()
{
    return last_error;
}

void wsa_set_last_error(int code)
{
    last_error = code;
}

// Checks in order: start-up, family, type; only then is a host socket made. protocol goes to the
// host unchanged. A raw socket refused for lack of rights fails with EPERM and is reported as
// wsaeacces.
socket_t wsa_socket_w(int family, int type, int protocol, void* info, uint32_t group, uint32_t flags)
{
    if (startups.load() <= 0) {
        last_error = wsanotinitialised;
        return invalid_socket;
    }
    const int nf = native_family(family);
    // af_unspec is known to native_family, for the sake of getaddrinfo's hints, but a socket needs
    // a definite family.
    if (nf < 0 || nf == AF_UNSPEC) {
        last_error = wsaeafnosupport;
        return invalid_socket;
    }
    int nt;
    switch (type) {
    case sock_stream:
        nt = SOCK_STREAM;
        break;
    case sock_dgram:
        nt = SOCK_DGRAM;
        break;
    case sock_raw:
        nt = SOCK_RAW;
        break;
    default:
        last_error = wsaesocktnosupport;
        return invalid_socket;
    }
    // SOCK_CLOEXEC keeps the descriptor from passing to programs started with exec.
    int fd = ::socket(nf, nt | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        last_error = error_from_errno(errno);
        return invalid_socket;
    }
    last_error = 0;
    return socket_t(fd);
}

// The address is converted first, so a bad address is reported even when the socket is bad too.
int bind(socket_t s, const sockaddr* address, int length)
{
    ::sockaddr_storage native;
    socklen_t native_length = 0;
    if (int e = to_native(address, length, native, native_length))
        return fail(e);
    if (::bind(fd_of(s), reinterpret_cast<::sockaddr*>(&native), native_length) != 0)
        return fail(error_from_errno(errno));
    return 0;
}

// On a non-blocking socket a connection under way gives EINPROGRESS, so the call returns
// socket_error with wsaewouldblock and the caller waits for the outcome.
int connect(socket_t s, const sockaddr* address, int length)
{
    ::sockaddr_storage native;
    socklen_t native_length = 0;
    if (int e = to_native(address, length, native, native_length))
        return fail(e);
    if (::connect(fd_of(s), reinterpret_cast<::sockaddr*>(&native), native_length) != 0)
        return fail(error_from_errno(errno));
    return 0;
}

// The host is asked first and from_native checks the pointers afterwards, so a bad socket is
// reported before a null address or length.
int getsockname(socket_t s, sockaddr* address, int* length)
{
    ::sockaddr_storage native{};
    socklen_t native_length = sizeof native;
    if (::getsockname(fd_of(s), reinterpret_cast<::sockaddr*>(&native), &native_length) != 0)
        return fail(error_from_errno(errno));
    if (int e = from_native(native, address, length))
        return fail(e);
    return 0;
}

// Returns the bytes read; 0 passes through and on a stream means the peer has finished sending.
// Flags other than msg_oob and msg_peek are dropped, and those two go to the host untranslated, so
// their values must equal the host's.
int recv(socket_t s, char* buffer, int length, int flags)
{
    if (length < 0)
        return fail(wsaefault);
    ssize_t n = ::recv(fd_of(s), buffer, size_t(length), flags & (msg_oob | msg_peek));
    // Saved at once, because the rearm below may change errno. The rearm runs after failed reads
    // as well.
    const int e = errno;
    event_watcher::rearm(fd_of(s), fd_read);
    if (n < 0)
        return fail(error_from_errno(e));
    return int(n);
}

int recvfrom(socket_t s, char* buffer, int length, int flags, sockaddr* from, int* from_length)
{
    if (length < 0)
        return fail(wsaefault);
    ::sockaddr_storage native{};
    socklen_t native_length = sizeof native;
    // native starts zeroed, so when the host writes no sender address from_native sees family 0.
    ssize_t n = ::recvfrom(fd_of(s), buffer, size_t(length), flags & (msg_oob | msg_peek),
                           reinterpret_cast<::sockaddr*>(&native), &native_length);
    const int e = errno;
    event_watcher::rearm(fd_of(s), fd_read);
    if (n < 0)
        return fail(error_from_errno(e));
    // The sender is optional: with either pointer null its address is dropped and the byte count
    // still returned.
    if (from && from_length)
        if (int err = from_native(native, from, from_length))
            return fail(err);
    return int(n);
}

// May send fewer bytes than asked, so the caller must look at the count. Without MSG_NOSIGNAL a
// write to a closed connection would raise SIGPIPE, which by default ends the process; with it the
// call fails with EPIPE, reported as wsaeconnreset.
int send(socket_t s, const char* buffer, int length, int flags)
{
    if (length < 0)
        return fail(wsaefault);
    ssize_t n = ::send(fd_of(s), buffer, size_t(length), (flags & msg_oob) | MSG_NOSIGNAL);
    const int e = errno;
    event_watcher::rearm(fd_of(s), fd_write);
    if (n < 0)
        return fail(error_from_errno(e));
    return int(n);
}

int sendto(socket_t s, const char* buffer, int length, int flags, const sockaddr* to, int to_length)
{
    if (length < 0)
        return fail(wsaefault);
    ::sockaddr_storage native;
    socklen_t native_length = 0;
    // A destination is required: a null one ends here with wsaefault and nothing is sent.
    if (int e = to_native(to, to_length, native, native_length))
        return fail(e);
    ssize_t n = ::sendto(fd_of(s), buffer, size_t(length), (flags & msg_oob) | MSG_NOSIGNAL,
                         reinterpret_cast<::sockaddr*>(&native), native_length);
    const int e = errno;
    event_watcher::rearm(fd_of(s), fd_write);
    if (n < 0)
        return fail(error_from_errno(e));
    return int(n);
}

int setsockopt(socket_t s, int level, int name, const char* value, int length)
{
    int native_level = 0, native_name = 0;
    // The option is looked up before the value is checked, so an unknown option gives
    // wsaenoprotoopt even with a null value.
    if (!native_option(level, name, native_level, native_name))
        return fail(wsaenoprotoopt);
    if (!value || length < 1)
        return fail(wsaefault);
    int v = 0;
    // Takes at most 4 bytes and leaves the others 0, so on a little-endian host a one-byte value
    // of 1 becomes the integer 1.
    std::memcpy(&v, value, size_t(std::min(length, int(sizeof v))));
    // Any non-zero value means do not fragment. Passed on unchanged, 1 would select the host's
    // IP_PMTUDISC_WANT instead of IP_PMTUDISC_DO.
    if (level == ipproto_ip && name == ip_dontfragment)
        v = v ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    if (level == ipproto_ip && name == ip_multicast_if) {
        // The platform takes the interface's IPv4 address as 4 bytes.
        in_addr a;
        std::memcpy(&a, value, 4);
        if (::setsockopt(fd_of(s), native_level, native_name, &a, sizeof a) != 0)
            return fail(error_from_errno(errno));
        return 0;
    }
    if (::setsockopt(fd_of(s), native_level, native_name, &v, sizeof v) != 0)
        return fail(error_from_errno(errno));
    return 0;
}

int closesocket(socket_t s)
{
    const int fd = fd_of(s);
    if (fd < 0)
        return fail(wsaenotsock);
    // Must come before the close: once closed, the number can be given to a new socket on another
    // thread, and forgetting it then would hit that socket.
    event_watcher::forget(fd);
    if (::close(fd) != 0)
        return fail(error_from_errno(errno));
    return 0;
}

// Returns the Winsock code itself and not socket_error. Runs the host's look-up and rebuilds its
// list in the platform's layout; the caller releases the result with the freeaddrinfo here, not
// the host's. After the null check on result, *result is null on each failure.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    if (!result)
        return wsaefault;
    *result = nullptr;
    if (startups.load() <= 0) {
        last_error = wsanotinitialised;
        return wsanotinitialised;
    }
    ::addrinfo native_hints{};
    if (hints) {
        const int nf = native_family(hints->family);
        if (nf < 0) {
            last_error = wsaeafnosupport;
            return wsaeafnosupport;
        }
        native_hints.ai_family = nf;
        // Only these three flags pass, and by the host's numbers; others in the hints are ignored.
        native_hints.ai_flags = hints->flags & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
        native_hints.ai_socktype = hints->socktype == sock_raw ? SOCK_RAW : hints->socktype;
        native_hints.ai_protocol = hints->protocol;
    }
    ::addrinfo* list = nullptr;
    // With no hints the host gets a null pointer and applies its own defaults, which differ from a
    // zeroed structure.
    int rc = ::getaddrinfo(node, service, hints ? &native_hints : nullptr, &list);
    if (rc != 0) {
        last_error = gai_error(rc);
        return last_error;
    }
    addrinfo* head = nullptr;
    // tail points at the link to fill next, first head and then the last item's next, which keeps
    // the host's order without a special first case.
    addrinfo** tail = &head;
    for (::addrinfo* n = list; n; n = n->ai_next) {
        // Other families have no layout here. If the host returned nothing else, the call succeeds
        // with a null list.
        if (n->ai_family != AF_INET && n->ai_family != AF_INET6)
            continue;
        auto* item = new (std::nothrow) addrinfo;
        auto* storage = new (std::nothrow) sockaddr_storage{};
        // Both allocations are tested together, and deleting a null pointer does nothing, so one
        // branch covers either failure. The items linked so far and the host's list are released
        // too.
        if (!item || !storage) {
            delete item;
            delete storage;
            freeaddrinfo(head);
            ::freeaddrinfo(list);
            last_error = 8;
            return 8;
        }
        ::sockaddr_storage native{};
        std::memcpy(&native, n->ai_addr, std::min<size_t>(n->ai_addrlen, sizeof native));
        // Goes in as the room in storage and comes back as the size of the address written, which
        // becomes addrlen.
        int length = sizeof(sockaddr_storage);
        from_native(native, reinterpret_cast<sockaddr*>(storage), &length);
        item->flags = n->ai_flags;
        item->family = n->ai_family == AF_INET ? af_inet : af_inet6;
        item->socktype = n->ai_socktype;
        item->protocol = n->ai_protocol;
        item->addrlen = size_t(length);
        item->addr = reinterpret_cast<sockaddr*>(storage);
        if (n->ai_canonname) {
            item->canonname = new (std::nothrow) char[std::strlen(n->ai_canonname) + 1];
            // Running out of memory here is not an error: the item stays in the list without its
            // canonical name.
            if (item->canonname)
                std::strcpy(item->canonname, n->ai_canonname);
        }
        *tail = item;
        tail = &item->next;
    }
    ::freeaddrinfo(list);
    *result = head;
    last_error = 0;
    return 0;
}

// Accepts a null list. The types must match the allocations in getaddrinfo: addr was made as a
// sockaddr_storage and canonname as a char array, hence the cast and the delete[].
void freeaddrinfo(addrinfo* list)
{
    while (list) {
        // Read before the item is deleted, as next lives inside it.
        addrinfo* next = list->next;
        delete reinterpret_cast<sockaddr_storage*>(list->addr);
        delete[] list->canonname;
        delete list;
        list = next;
    }
}

}  // namespace winsock
