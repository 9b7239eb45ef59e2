// connection_tables.cpp: the extended TCP and UDP tables from /proc/net of
// the calling process's network namespace, each socket's owner found through
// the socket inodes that the processes' descriptors name.
#include "platform/net/connection_tables.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/net/ip_helper.h"

namespace iphlp {

namespace {

// Joins two passes over /proc: one parses the socket lines of the chosen protocol and family, the
// other maps socket inodes to process ids. The two table functions turn each parsed line into a
// row and leave the sizing and copying to hand_out. Nothing is kept between calls, so even a call
// that only asks for the size repeats the whole scan, and the next one may need more room. The
// passes are not one snapshot: a socket closed between them is still listed, with owner 0.
constexpr uint32_t af_inet = 2, af_inet6 = 23;

// One parsed line. Addresses hold network-order bytes, of which IPv4 uses the first 4 and leaves
// the rest zero; ports are plain numbers until port_field converts them.
struct socket_line {
    uint8_t local[16] = {}, remote[16] = {};
    uint16_t local_port = 0, remote_port = 0;
    uint32_t state = 0;   // the host's TCP state number
    uint64_t inode = 0;
};

// Picks the process and descriptor entries out of a folder listing, dropping ".", ".." and names
// such as "self".
bool all_digits(const char* s)
{
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Socket inode to owning process, from every process whose descriptors this
// process may read; the first process found keeps a shared socket.
std::unordered_map<uint64_t, uint32_t> socket_owners()
{
    std::unordered_map<uint64_t, uint32_t> owners;
    DIR* proc = ::opendir("/proc");
    // An empty map is no error to the callers: their rows then carry owner 0.
    if (!proc) return owners;
    while (const dirent* p = ::readdir(proc)) {
        if (!all_digits(p->d_name)) continue;
        const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        // Fails for a process that has ended or whose descriptors may not be read; its sockets
        // stay without an owner unless another process shares them.
        if (!fds) continue;
        const uint32_t pid = uint32_t(std::strtoul(p->d_name, nullptr, 10));
        while (const dirent* f = ::readdir(fds)) {
            if (!all_digits(f->d_name)) continue;
            char target[64];
            // readlink does not terminate its result, hence the spare byte. A longer target is cut
            // at 63 bytes, but a socket link needs at most 29: the prefix, 20 digits and the
            // bracket.
            const ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (std::strncmp(target, "socket:[", 8) != 0) continue;
            // Parsing starts after the 8 prefix characters and stops at the bracket:
            // "socket:[48213]" gives 48213. emplace leaves an existing entry alone.
            owners.emplace(std::strtoull(target + 8, nullptr, 10), pid);
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owners;
}

// "0100007F:1F90": the address words as the host prints them (its own byte
// order of the stored network-order bytes), the port as a number.
bool parse_endpoint(const std::string& text, uint8_t* address, size_t bytes, uint16_t& port)
{
    const size_t colon = text.find(':');
    // The colon must stand right after two hex digits per byte, at 8 for IPv4 or 32 for IPv6, with
    // at least one port character behind it. A missing colon (npos) fails too, so the loop below
    // never reads past the address text.
    if (colon != bytes * 2 || text.size() < colon + 2) return false;
    for (size_t w = 0; w < bytes / 4; ++w) {
        // On a little-endian host "0100007F" becomes the number 0x0100007F, which lies in memory
        // as 7F 00 00 01, that is 127.0.0.1. Copying the word without a swap therefore restores
        // network order.
        const uint32_t word = uint32_t(std::strtoul(text.substr(w * 8, 8).c_str(), nullptr, 16));
        std::memcpy(address + w * 4, &word, 4);
    }
    port = uint16_t(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
    return true;
}

std::vector<socket_line> read_sockets(const char* file, size_t address_bytes)
{
    std::vector<socket_line> lines;
    // A file that cannot be opened, such as tcp6 on a host without IPv6, yields no lines and so an
    // empty table, not an error.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);   // the column titles
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        socket_line s;
        // The inode is the tenth word; the earlier ones are read as text just to step over them.
        // The queue pair and the timer pair are each joined by a colon and count as one word.
        if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              s.inode))
            continue;
        if (!parse_endpoint(local, s.local, address_bytes, s.local_port) ||
            !parse_endpoint(remote, s.remote, address_bytes, s.remote_port))
            continue;
        // The state is in hex: "0A" is 10, a listening socket.
        s.state = uint32_t(std::strtoul(state.c_str(), nullptr, 16));
        lines.push_back(s);
    }
    return lines;
}

uint32_t mib_state(uint32_t host_state)
{
    // Indexed by the host's number, so the order matters: 10 gives listen, which the tables number
    // 2. Both 3 and 12 are forms of a received SYN. Entry 0 just fills the unused place, and
    // numbers past 12 read as closed.
    static const uint32_t states[] = {0,
                                      mib_tcp_state_estab,
                                      mib_tcp_state_syn_sent,
                                      mib_tcp_state_syn_rcvd,
                                      mib_tcp_state_fin_wait1,
                                      mib_tcp_state_fin_wait2,
                                      mib_tcp_state_time_wait,
                                      mib_tcp_state_closed,
                                      mib_tcp_state_close_wait,
                                      mib_tcp_state_last_ack,
                                      mib_tcp_state_listen,
                                      mib_tcp_state_closing,
                                      mib_tcp_state_syn_rcvd};
    return host_state < std::size(states) ? states[host_state] : mib_tcp_state_closed;
}

// Puts the port's high byte first in memory: 8080 (0x1F90) is stored as 1F 90 00 00, which a
// little-endian reader sees as 0x901F.
uint32_t port_field(uint16_t port)
{
    const uint8_t b[4] = {uint8_t(port >> 8), uint8_t(port), 0, 0};
    uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

// Inode 0, which the host prints for sockets no longer tied to a descriptor, also ends up with
// owner 0.
uint32_t owner_of(const std::unordered_map<uint64_t, uint32_t>& owners, uint64_t inode)
{
    const auto it = owners.find(inode);
    return it == owners.end() ? 0 : it->second;
}

// Copies the count and the rows out, or says how much room they need.
template <typename Row>
uint32_t hand_out(const std::vector<Row>& rows, void* table, uint32_t* size)
{
    constexpr size_t first = 4;   // the row count; every row is 4-byte aligned
    // Two 24-byte TCP rows need 4 + 48 = 52 bytes; an empty table still needs 4 for its count.
    const size_t needed = first + rows.size() * sizeof(Row);
    if (!table || *size < needed) {
        *size = uint32_t(needed);
        return error_insufficient_buffer;
    }
    const uint32_t count = uint32_t(rows.size());
    std::memcpy(table, &count, 4);
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!rows.empty()) std::memcpy(static_cast<uint8_t*>(table) + first, rows.data(), rows.size() * sizeof(Row));
    *size = uint32_t(needed);
    return no_error;
}

}  // namespace

uint32_t get_extended_tcp_table(void* table, uint32_t* size, bool, uint32_t family, uint32_t table_class, uint32_t)
{
    if (!size || table_class != tcp_table_owner_pid_all || (family != af_inet && family != af_inet6))
        return error_invalid_parameter;
    const bool v6 = family == af_inet6;
    // thread-self rather than self, because a thread can enter a network namespace of its own and
    // the table must be the calling thread's.
    const std::vector<socket_line> lines =
        read_sockets(v6 ? "/proc/thread-self/net/tcp6" : "/proc/thread-self/net/tcp", v6 ? 16 : 4);
    const auto owners = socket_owners();
    if (!v6) {
        std::vector<mib_tcprow_owner_pid> rows;
        for (const socket_line& s : lines) {
            mib_tcprow_owner_pid r{};
            r.state = mib_state(s.state);
            std::memcpy(&r.local_addr, s.local, 4);
            std::memcpy(&r.remote_addr, s.remote, 4);
            r.local_port = port_field(s.local_port);
            r.remote_port = port_field(s.remote_port);
            r.owning_pid = owner_of(owners, s.inode);
            rows.push_back(r);
        }
        return hand_out(rows, table, size);
    }
    std::vector<mib_tcp6row_owner_pid> rows;
    for (const socket_line& s : lines) {
        // Zeroing the row matters here: the two scope ids are not filled in below and stay 0.
        mib_tcp6row_owner_pid r{};
        std::memcpy(r.local_addr, s.local, 16);
        std::memcpy(r.remote_addr, s.remote, 16);
        r.local_port = port_field(s.local_port);
        r.remote_port = port_field(s.remote_port);
        r.state = mib_state(s.state);
        r.owning_pid = owner_of(owners, s.inode);
        rows.push_back(r);
    }
    return hand_out(rows, table, size);
}

// Takes the same path as the TCP table, but the rows carry neither the remote endpoint nor the
// state that read_sockets also parsed.
uint32_t get_extended_udp_table(void* table, uint32_t* size, bool, uint32_t family, uint32_t table_class, uint32_t)
{
    if (!size || table_class != udp_table_owner_pid || (family != af_inet && family != af_inet6))
        return error_invalid_parameter;
    const bool v6 = family == af_inet6;
    const std::vector<socket_line> lines =
        read_sockets(v6 ? "/proc/thread-self/net/udp6" : "/proc/thread-self/net/udp", v6 ? 16 : 4);
    const auto owners = socket_owners();
    if (!v6) {
        std::vector<mib_udprow_owner_pid> rows;
        for (const socket_line& s : lines) {
            mib_udprow_owner_pid r{};
            std::memcpy(&r.local_addr, s.local, 4);
            r.local_port = port_field(s.local_port);
            r.owning_pid = owner_of(owners, s.inode);
            rows.push_back(r);
        }
        return hand_out(rows, table, size);
    }
    std::vector<mib_udp6row_owner_pid> rows;
    for (const socket_line& s : lines) {
        mib_udp6row_owner_pid r{};
        std::memcpy(r.local_addr, s.local, 16);
        r.local_port = port_field(s.local_port);
        r.owning_pid = owner_of(owners, s.inode);
        rows.push_back(r);
    }
    return hand_out(rows, table, size);
}

}  // namespace iphlp
