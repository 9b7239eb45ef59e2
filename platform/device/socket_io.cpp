// socket_io.cpp: frame I/O over Unix stream sockets.
#include "platform/device/socket_io.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/device/protocol.h"

namespace device {

// Moves bytes and descriptors over a stream socket, hiding short transfers and interrupted calls
// from its callers. read_exact repeats receive_some, which does one recvmsg and hands over
// descriptors as they arrive, while write_all resends the unsent tail until nothing is left. No
// state is kept between calls, and bytes moved before a failure are not put back.
ssize_t receive_some(int fd, void* to, size_t n, std::vector<int>* fds)
{
    for (;;) {
        iovec iov{to, n};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_descriptors)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        for (cmsghdr* c = got >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // cmsg_len counts the header too: with 4-byte ints and a 16-byte header, a length of
            // 24 gives two descriptors.
            const size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < k; ++i) {
                int d;
                std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
                if (fds)
                    fds->push_back(d);
                else
                    ::close(d);
            }
        }
        return got;
    }
}

// Descriptors gathered before a failure stay in fds, so the caller must close them even when this
// returns false.
bool read_exact(int fd, void* buffer, size_t n, std::vector<int>* fds)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        const ssize_t got = receive_some(fd, p, n, fds);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool write_all(int fd, const piece* pieces, size_t count, const int* fds, size_t fd_count)
{
    std::vector<iovec> iov;
    // Empty pieces are dropped, so a send that returns 0 can be treated as a failure.
    for (size_t i = 0; i < count; ++i)
        if (pieces[i].size)
            iov.push_back({const_cast<void*>(pieces[i].data), pieces[i].size});
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_descriptors)];
    bool with_fds = fd_count > 0;
    if (fd_count > max_descriptors)
        return false;
    size_t at = 0;
    while (at < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + at;
        msg.msg_iovlen = iov.size() - at;
        // An interrupted send moved nothing, so its retry attaches the descriptors again.
        if (with_fds) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
            std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fd_count);
        }
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        with_fds = false;   // the descriptors went with the first byte
        size_t left = size_t(sent);
        // Skips the pieces sent whole, then trims the one cut short: with pieces of 16 and 100
        // bytes and 50 sent, the second starts 34 bytes in with 66 left.
        while (at < iov.size() && left >= iov[at].iov_len)
            left -= iov[at++].iov_len;
        if (left) {
            iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        }
    }
    return true;
}

}  // namespace device
