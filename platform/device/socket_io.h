// socket_io.h: whole-frame reads and writes on a stream socket, with
// descriptors passed as SCM_RIGHTS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace device {

// One receive of at most n bytes (retried when a signal interrupts it):
// what recvmsg returns. Descriptors that arrive with the bytes are appended
// to fds (when fds is not null; otherwise they are closed).
ssize_t receive_some(int fd, void* to, size_t n, std::vector<int>* fds);
// Reads exactly n bytes; false at end of stream or on an error. Descriptors
// that arrive with the bytes are appended to fds (when fds is not null;
// otherwise they are closed).
bool read_exact(int fd, void* buffer, size_t n, std::vector<int>* fds = nullptr);
// Writes all pieces as one message, with the descriptors attached to its
// first byte; false on an error.
struct piece {
    const void* data;
    size_t size;
};
bool write_all(int fd, const piece* pieces, size_t count, const int* fds = nullptr, size_t fd_count = 0);

}  // namespace device
