// winsock_messages.cpp: the system's English messages for Winsock error
// codes, as its message table holds them.
#include <algorithm>
#include <iterator>

#include "platform/net/winsock.h"

namespace winsock {
namespace {

// Looks up the English text for an error code by binary search in a constant table of code and
// text pairs. The table is fixed at compile time and never written, so lookups need no start-up
// call and no lock. The search relies on the rows standing in ascending order of code, and a code
// without a row gives an empty string instead of an error.
struct message_row {
    // The search key. A new row must go in at its numeric place, as 10109 does between
    // wsanotinitialised (10093) and wsahost_not_found (11001); a row out of order can make the
    // search miss it or its neighbours.
    int code;
    // Points to a string literal, which lives as long as the program, so nothing has to be freed.
    // The texts hold neither the code nor a line ending. A long one is written as several adjacent
    // literals that the compiler joins, so the space between two words has to stand inside one of
    // the pieces.
    const char* text;
};

// Sorted by code.
constexpr message_row messages[] = {
    {8, "Not enough memory resources are available to process this command."},
    {wsaeintr, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {wsaebadf, "The file handle supplied is not valid."},
    {wsaeacces, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {wsaefault, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {wsaeinval, "An invalid argument was supplied."},
    {wsaemfile, "Too many open sockets."},
    {wsaewouldblock, "A non-blocking socket operation could not be completed immediately."},
    {wsaeinprogress, "A blocking operation is currently executing."},
    {wsaealready, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {wsaenotsock, "An operation was attempted on something that is not a socket."},
    {wsaedestaddrreq, "A required address was omitted from an operation on a socket."},
    {wsaemsgsize, "A message sent on a datagram socket was larger than the internal message buffer or some other "
                  "network limit, or the buffer used to receive a datagram into was smaller than the datagram "
                  "itself."},
    {wsaeprototype, "A protocol was specified in the socket function call that does not support the semantics of "
                    "the socket type requested."},
    {wsaenoprotoopt, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or "
                     "setsockopt call."},
    {wsaeprotonosupport, "The requested protocol has not been configured into the system, or no implementation "
                         "for it exists."},
    {wsaesocktnosupport, "The support for the specified socket type does not exist in this address family."},
    {wsaeopnotsupp, "The attempted operation is not supported for the type of object referenced."},
    {wsaepfnosupport, "The protocol family has not been configured into the system or no implementation for it "
                      "exists."},
    {wsaeafnosupport, "An address incompatible with the requested protocol was used."},
    {wsaeaddrinuse, "Only one usage of each socket address (protocol/network address/port) is normally "
                    "permitted."},
    {wsaeaddrnotavail, "The requested address is not valid in its context."},
    {wsaenetdown, "A socket operation encountered a dead network."},
    {wsaenetunreach, "A socket operation was attempted to an unreachable network."},
    {wsaenetreset, "The connection has been broken due to keep-alive activity detecting a failure while the "
                   "operation was in progress."},
    {wsaeconnaborted, "An established connection was aborted by the software in your host machine."},
    {wsaeconnreset, "An existing connection was forcibly closed by the remote host."},
    {wsaenobufs, "An operation on a socket could not be performed because the system lacked sufficient buffer "
                 "space or because a queue was full."},
    {wsaeisconn, "A connect request was made on an already connected socket."},
    {wsaenotconn, "A request to send or receive data was disallowed because the socket is not connected and (when "
                  "sending on a datagram socket using a sendto call) no address was supplied."},
    {wsaeshutdown, "A request to send or receive data was disallowed because the socket had already been shut "
                   "down in that direction with a previous shutdown call."},
    {wsaetimedout, "A connection attempt failed because the connected party did not properly respond after a "
                   "period of time, or established connection failed because connected host has failed to "
                   "respond."},
    {wsaeconnrefused, "No connection could be made because the target machine actively refused it."},
    {wsaehostunreach, "A socket operation was attempted to an unreachable host."},
    {wsasysnotready, "WSAStartup cannot function at this time because the underlying system it uses to provide "
                     "network services is currently unavailable."},
    {wsavernotsupported, "The Windows Sockets version requested is not supported."},
    {wsanotinitialised, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10109, "The specified class was not found."},
    {wsahost_not_found, "No such host is known."},
    {wsatry_again, "This is usually a temporary error during hostname resolution and means that the local server "
                   "did not receive a response from an authoritative server."},
    {wsano_recovery, "A non-recoverable error occurred during a database lookup."},
    {wsano_data, "The requested name is valid, but no data of the requested type was found."},
};

}  // namespace

// Returns a string of the caller's own, not a pointer into the table. It reads only its argument
// and neither uses nor changes the last error, so the caller passes in the code it wants
// explained.
std::string error_message(int code)
{
    // Finds the first row whose code is not below the one asked for, which need not be an exact
    // match: 10061 stops at wsaeconnrefused itself, while 10059, which has no row, stops at
    // wsaetimedout (10060). The comparison takes a row on the left and a plain int on the right,
    // the order in which lower_bound passes them.
    auto it = std::lower_bound(std::begin(messages), std::end(messages), code,
                               [](const message_row& r, int c) { return r.code < c; });
    // Both tests are needed, in this order. A code above the last row, such as 12000, gives the
    // end position, which must not be read; a code that falls in a gap gives the next higher row,
    // whose text belongs to another error.
    if (it != std::end(messages) && it->code == code)
        return it->text;
    // Reached for 0 and negative codes too, since the search then stops at the first row, code 8,
    // and the codes differ. A caller can tell an unknown code by the empty result, as every row
    // has a text.
    return {};
}

}  // namespace winsock
