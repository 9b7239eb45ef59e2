// frame_socket.cpp: connecting to the frame socket and whole reads and writes.
#include "platform/ndis/frame_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ndis {

int connect_frame_socket(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating null must fit too, as the copy below takes it along: with Linux's 108-byte
    // sun_path the longest path is 107 characters.
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int error = errno;   // the caller tells why
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// On false the buffer may hold part of the run and those bytes are gone from the stream, so the
// caller cannot simply retry. With n of 0 it succeeds without reading.
bool read_exact(int fd, void* buffer, size_t n)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (n) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool write_exact(int fd, const void* buffer, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (n) {
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends
        // the process; now it is a plain false.
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

bool write_u32(int fd, uint32_t v)
{
    // Shifts give the same order on any host: 0x0102 goes out as 02 01 00 00.
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return write_exact(fd, b, 4);
}

}  // namespace ndis
