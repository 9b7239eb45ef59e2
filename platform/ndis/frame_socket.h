// frame_socket.h: the byte moves on the frame tool's socket that both ends
// share: connecting to a root's frame socket, and reading and writing whole
// runs of bytes (a short read or write is a closed or broken connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ndis {

// A connected stream socket, or -1 with errno telling why.
int connect_frame_socket(const std::string& path);
bool read_exact(int fd, void* buffer, size_t n);
bool write_exact(int fd, const void* buffer, size_t n);
// A 32-bit value, little-endian, as the protocol's lengths and answers go.
bool write_u32(int fd, uint32_t v);

}  // namespace ndis
