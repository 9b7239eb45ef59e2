// web_origin.cpp: the tests' loopback web service.
#include "demon/update/tests/web_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace update_test {

namespace {

// Sends the whole buffer and returns true only if every byte went out. An empty body sends nothing
// and counts as success.
bool send_all(int fd, const char* data, size_t size)
{
    while (size) {
        // send may take fewer bytes than offered, so the loop advances by what it took.
        // MSG_NOSIGNAL turns a peer that hung up into an error return instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

web_origin::web_origin()
{
    // The port stays 0 in the bind, so the system picks a free one and getsockname reads it back.
    // On failure, port remains 0 and no acceptor thread starts.
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { run(); });
}

web_origin::~web_origin()
{
    stopping = true;
    release();
    // The acceptor is joined before the connection threads because it is the one that appends to
    // their list. The release beforehand wakes held answers, which would otherwise delay these
    // joins.
    if (acceptor.joinable()) acceptor.join();
    for (std::thread& t : connections) t.join();
    if (listener >= 0) ::close(listener);
}

void web_origin::set(const std::string& path, answer a)
{
    std::lock_guard<std::mutex> guard(lock);
    answers[path] = std::move(a);
}

void web_origin::release()
{
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    gate.notify_all();
}

std::u16string web_origin::origin() const
{
    const std::string text = "http://127.0.0.1:" + std::to_string(port);
    return std::u16string(text.begin(), text.end());
}

std::vector<std::string> web_origin::paths()
{
    std::lock_guard<std::mutex> guard(lock);
    return asked;
}

void web_origin::run()
{
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(lock);
        connections.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void web_origin::serve(int fd)
{
    std::string head;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, size_t(n));
    }
    // For "GET /ml/versions.xml HTTP/1.1" the spaces are at 3 and 20, so the path is the 16
    // characters from index 4.
    const size_t first = head.find(' '), second = head.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    const std::string path = head.substr(first + 1, second - first - 1);
    answer a;
    {
        std::lock_guard<std::mutex> guard(lock);
        asked.push_back(path);
        auto it = answers.find(path);
        if (it != answers.end())
            a = it->second;
        else
            a = reply(404, "not here");
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    if (a.content_length)
        out += "Content-Length: " + std::to_string(a.declared != std::string::npos ? a.declared : a.body.size()) + "\r\n";
    out += "\r\n";
    if (!send_all(fd, out.data(), out.size())) return;
    size_t at = 0;
    // The default hold_after is npos, which no body size exceeds, so nothing is held. With a
    // 10-byte body and hold_after 4, four bytes go out, holding rises, and the other six follow
    // the release.
    if (a.hold_after < a.body.size()) {
        if (!send_all(fd, a.body.data(), a.hold_after)) return;
        at = a.hold_after;
        ++holding;
        std::unique_lock<std::mutex> guard(lock);
        // Bounded: a test that forgets to let go still ends.
        gate.wait_for(guard, std::chrono::seconds(60), [this] { return released; });
    }
    send_all(fd, a.body.data() + at, a.body.size() - at);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace update_test
