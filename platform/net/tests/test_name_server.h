// test_name_server.h: a small name server on 127.0.0.1 for tests: the port
// it listens on goes to dns_set_test_server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace net_test {

// Answers the given name with one A record 192.0.2.7 (TTL 300), other
// types with no records, other names with "no such name".
class name_server {
public:
    // Binds to port 0, so the kernel picks a free port, and getsockname reads it back. The thread
    // starts last because serve uses fd at once.
    explicit name_server(std::string answered) : answered(std::move(answered))
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        worker = std::thread([this] { serve(); });
    }
    // The order matters: stop ends the loop, join waits for the worker, and only then is fd
    // closed, so the worker does not poll a closed descriptor.
    ~name_server()
    {
        stop = true;
        worker.join();
        ::close(fd);
    }
    uint16_t port = 0;

private:
    void serve()
    {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms limit lets the loop look at stop even when no query comes.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = ::recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &n);
            // The shortest query is 17 bytes: 12 of header, 1 for an empty name, 4 for type and
            // class.
            if (got < 17)
                continue;
            size_t at = 12;
            std::string name;
            while (at < size_t(got) && q[at] != 0) {
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
                at += size_t(q[at]) + 1;
            }
            // at stands on the name's closing zero, with type and class behind it. For a.example
            // the zero is at 22 and the question ends at 27.
            const size_t question_end = at + 5;
            if (question_end > size_t(got))
                continue;
            const uint16_t type = uint16_t(q[at + 1] << 8 | q[at + 2]);
            std::vector<uint8_t> r(q, q + question_end);
            r[2] = 0x81;
            r[3] = name == answered ? 0x80 : 0x83;   // no such name
            // Clears the answer, authority and additional counts, since the copy stops after the
            // question.
            r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
            if (name == answered && type == 1) {
                r[7] = 1;
                // 0xC0 0x0C points back to the name at offset 12; 0x012C is the TTL of 300.
                const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4, 192, 0, 2, 7};
                r.insert(r.end(), answer, answer + sizeof answer);
            }
            ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }
    std::string answered;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};

}  // namespace net_test
