// loopback_server.h: small HTTP servers for the client's tests and bench, on
// 127.0.0.1 (the plain one also on an IPv4 address of a test's own network
// namespace): a plain one whose answers are raw bytes from a handler,
// and a TLS one with a certificate made at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;

namespace http_test {

struct received_request {
    std::string method;
    std::string target;                       // path and query as sent (the TLS server: the path alone)
    std::string uri;                          // the TLS server: path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;   // in order, names as sent
    std::string body;
    std::string raw_head;                     // request line and header lines, CRLF included
};

// Answers every connection with the bytes that the handler returns and then
// closes it; an empty answer closes without a word. Requests are kept.
class plain_server {
public:
    using handler = std::function<std::string(const received_request&)>;
    explicit plain_server(handler h, const std::string& address = "127.0.0.1");
    ~plain_server();
    plain_server(const plain_server&) = delete;
    plain_server& operator=(const plain_server&) = delete;

    uint16_t port() const { return bound_port; }
    std::u16string url(const std::string& path) const;
    std::vector<received_request> requests();

private:
    void run();
    void serve(int fd);

    handler answer;
    std::string address;
    int listener = -1;
    uint16_t bound_port = 0;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<received_request> seen;
    std::thread worker;
};

// A response with the status line, the headers in order and a
// Content-Length that fits the body.
std::string response(int status, const std::string& reason, const std::vector<std::string>& header_lines,
                     const std::string& body);

// A hostile server, one connection after another: reads the request head,
// answers 200 with a body length of `total` and sends the body in pieces of
// `chunk` bytes, each followed by a wait of pause_ms for the client's close
// (0: none), until the client goes, the body is sent or 600 paced pieces
// went out. Counts the body bytes sent to all clients; client_gone tells
// that a client's connection ended.
class pushing_server {
public:
    pushing_server(size_t chunk, int pause_ms, uint64_t total, const std::string& address = "127.0.0.1");
    ~pushing_server();
    pushing_server(const pushing_server&) = delete;
    pushing_server& operator=(const pushing_server&) = delete;

    uint16_t port() const { return bound_port; }
    std::u16string url(const std::string& path) const;
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> head_sent{false};
    std::atomic<bool> client_gone{false};

private:
    void serve();
    void push(int fd);

    size_t chunk;
    int pause_ms;
    uint64_t total;
    std::string address;
    int listener = -1;
    uint16_t bound_port = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// A port on 127.0.0.1 that refuses connections (bound, never listening).
class refused_port {
public:
    refused_port();
    ~refused_port();
    uint16_t port() const { return bound_port; }

private:
    int fd = -1;
    uint16_t bound_port = 0;
};

// HTTPS on 127.0.0.1 with a certificate for "localhost" and 127.0.0.1 made
// by the openssl tool at run time, issued by a throwaway authority of its
// own (ca_pem: what a machine must trust to accept it); answers every
// request 200 with the body "secure", or as the handler says, and keeps the
// requests with their paths, their targets as sent (uri), their headers and
// bodies.
class tls_server {
public:
    struct answer {
        int status = 200;
        std::string body;
    };
    using handler = std::function<answer(const received_request&)>;
    explicit tls_server(handler h = {});
    ~tls_server();
    tls_server(const tls_server&) = delete;
    tls_server& operator=(const tls_server&) = delete;

    bool running() const { return daemon != nullptr; }
    uint16_t port() const { return bound_port; }
    const std::string& ca_pem() const { return authority; }
    std::vector<received_request> requests();
    std::atomic<int> served{0};

    // Called on the server's thread as requests end; what to answer.
    answer keep(received_request r);

private:
    handler respond;
    std::filesystem::path folder;
    std::string key, cert, authority;
    MHD_Daemon* daemon = nullptr;
    uint16_t bound_port = 0;
    std::mutex lock;
    std::vector<received_request> seen;
};

}  // namespace http_test
