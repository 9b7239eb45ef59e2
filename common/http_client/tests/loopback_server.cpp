// loopback_server.cpp: the plain and TLS loopback servers of the HTTP
// client's tests.
#include "common/http_client/tests/loopback_server.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http_test {
namespace {

// Runs small HTTP servers inside the test process, each on a port the kernel picks in
// bind_loopback. The two plain servers start one worker thread in the constructor; it polls the
// listener with a short timeout, so that the destructor can raise stopping, join the thread and
// only then close the socket. The TLS server makes its certificate first and hands its listening
// socket to libmicrohttpd, whose callbacks gather a request over several calls before keep()
// answers it. Received requests are stored under a mutex, since they arrive on a server thread and
// are read by the test.
int bind_loopback(uint16_t& port, const std::string& address = "127.0.0.1")
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, which asks the kernel for any free port, so servers running
    // side by side never compete for a fixed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The port is known only after bind, in network byte order. When bind fails, the caller's port
    // keeps its value.
    port = ntohs(a.sin_port);
    return fd;
}

std::string lower(std::string s)
{
    // tolower is undefined for negative values, which a plain char above 127 can be; hence the
    // cast.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Header lines come without CRLF. response(200, "OK", {"A: b"}, "hi") gives the status line, "A:
// b", "Content-Length: 2", "Connection: close", a blank line and "hi"; callers must not pass a
// length of their own.
std::string response(int status, const std::string& reason, const std::vector<std::string>& header_lines,
                     const std::string& body)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& h : header_lines)
        out += h + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

pushing_server::pushing_server(size_t chunk, int pause_ms, uint64_t total, const std::string& address)
    : chunk(chunk), pause_ms(pause_ms), total(total), address(address)
{
    // If bind or listen fails, no thread starts, and the destructor copes with that through
    // joinable().
    listener = bind_loopback(bound_port, address);
    if (listener >= 0 && ::listen(listener, 4) == 0)
        worker = std::thread([this] { serve(); });
}

pushing_server::~pushing_server()
{
    // The order matters: closing the listener before the join would let the worker poll a
    // descriptor number that may already belong to something else.
    stopping = true;
    if (worker.joinable())
        worker.join();
    if (listener >= 0)
        ::close(listener);
}

std::u16string pushing_server::url(const std::string& path) const
{
    // The copy widens byte by byte, so the path has to be ASCII.
    const std::string u = "http://" + address + ":" + std::to_string(bound_port) + path;
    return std::u16string(u.begin(), u.end());
}

void pushing_server::serve()
{
    // Serves one connection after another until the server ends: a client
    // may give up a request and ask again (a service whose route changed
    // under it fetches anew), and on a busy machine its first connect may
    // come late. The wait for a client ends with the server.
    while (!stopping) {
        // The timeout brings the loop back to check stopping about every 100 ms; a bare accept
        // would block until a client came.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        // Close-on-exec keeps the connection out of child processes such as the openssl runs of
        // tls_server, which would otherwise hold it open after our close.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            push(fd);
    }
}

void pushing_server::push(int fd)
{
    std::string head;
    char buffer[4096];
    // The whole head is searched each time, so a blank line split over two reads is still found.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        head.append(buffer, size_t(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                               std::to_string(total) + "\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Raised before the first body byte, so a test can wait for the moment when the client has its
    // headers on the way.
    head_sent = true;
    const std::string piece(chunk, 'x');
    uint64_t this_client = 0;
    // paced grows only when there is a pause, so the limit of 600 does not apply to an unpaced
    // run. With a pause of 50 ms it caps the waiting at 600 * 50 ms = 30 s.
    for (int paced = 0; this_client < total && !stopping && paced < 600;) {
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        // send may take only part of the piece, so the count follows n. this_client starts anew
        // per connection, while sent adds up over all of them.
        this_client += uint64_t(n);
        sent += uint64_t(n);
        if (pause_ms) {
            ++paced;
            // The poll is both the pause and the watch on the client: a timeout means go on, while
            // a hang-up or any incoming byte ends the push.
            pollfd c{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&c, 1, pause_ms) > 0)
                break;   // the client closed
        }
    }
    // Set whatever ended the loop, also a completed body or a stopping server, and not reset for
    // the next client.
    client_gone = true;
    ::close(fd);
}

plain_server::plain_server(handler h, const std::string& address) : answer(std::move(h)), address(address)
{
    listener = bind_loopback(bound_port, address);
    if (listener >= 0 && ::listen(listener, 16) == 0)
        worker = std::thread([this] { run(); });
}

plain_server::~plain_server()
{
    // Same order as in pushing_server: stop, join, then close what the worker was using.
    stopping = true;
    if (worker.joinable())
        worker.join();
    if (listener >= 0)
        ::close(listener);
}

std::u16string plain_server::url(const std::string& path) const
{
    std::string u = "http://" + address + ":" + std::to_string(bound_port) + path;
    return std::u16string(u.begin(), u.end());
}

std::vector<received_request> plain_server::requests()
{
    // The copy is made while the lock is held, so the caller gets a snapshot that later requests
    // do not change.
    std::lock_guard<std::mutex> guard(lock);
    return seen;
}

// Clients are served strictly one at a time. serve() may return early at several points, so the
// connection is closed here, once for all of them.
void plain_server::run()
{
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
            ::close(fd);
        }
    }
}

void plain_server::serve(int fd)
{
    std::string data;
    char buffer[4096];
    size_t head_end = std::string::npos;
    size_t need = 0;
    while (true) {
        // Done once, when the head is complete. The leading CRLF in the search ties the match to
        // the start of a line, and 17 is the length of "\r\ncontent-length:". Without the header,
        // need stays 0.
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string head = lower(data.substr(0, head_end));
                size_t cl = head.find("\r\ncontent-length:");
                need = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
            }
        }
        // The 4 is the blank line's CRLFCRLF: with head_end at 60 and a body of 5, the request is
        // whole at 69 bytes.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + need)
            break;
        pollfd p{fd, POLLIN, 0};
        // A client silent for 5 s is dropped, neither answered nor recorded, so that it cannot
        // hold the only worker.
        if (::poll(&p, 1, 5000) <= 0)
            return;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        data.append(buffer, size_t(n));
    }
    received_request r;
    // The 2 keeps the CRLF of the last header line but leaves out the blank line.
    r.raw_head = data.substr(0, head_end + 2);
    r.body = data.substr(head_end + 4, need);
    std::istringstream lines(data.substr(0, head_end));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // First and last space bound the target: in "GET /a?b HTTP/1.1" they are at 3 and 8, so 4
    // characters from 4 give "/a?b". A target that itself contains spaces stays whole.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        // A value of blanks only gives npos, which erases it all and leaves an empty string.
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    // Called without the lock, so a handler may itself ask for requests(); it will not find the
    // current one there yet.
    std::string reply = answer(r);
    {
        // Recorded before the reply is sent, so a client that has its answer can rely on finding
        // the request in requests().
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(r);
    }
    size_t sent = 0;
    while (sent < reply.size()) {
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    pollfd p{fd, POLLIN, 0};
    // Closing with unread input can reset the connection and destroy a reply still on its way, so
    // input is drained until the client closes or stays quiet for 1 s.
    while (::poll(&p, 1, 1000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

refused_port::refused_port()
{
    // Holding the port bound keeps others from taking it, and without listen the kernel refuses
    // each connect.
    fd = bind_loopback(bound_port);
}

refused_port::~refused_port()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

// The request being received on one connection, until its body is whole.
struct secure_upload {
    http_test::received_request request;
    // Tells the first call of answer_secure, which brings headers only, from the later ones.
    bool started = false;
};

// The request's target as sent (path and query), before the server splits it.
void* secure_request_begins(void*, const char* uri, MHD_Connection*)
{
    // The returned pointer becomes the request's state in answer_secure; secure_request_done
    // deletes it.
    auto* u = new secure_upload;
    u->request.uri = uri ? uri : "";
    return u;
}

MHD_Result keep_header(void* cls, MHD_ValueKind, const char* name, const char* value)
{
    static_cast<http_test::received_request*>(cls)->headers.emplace_back(name ? name : "", value ? value : "");
    return MHD_YES;
}

// libmicrohttpd calls this repeatedly for one request: once with the headers, once per piece of
// body, and once with size 0 to get the answer. A body in two pieces therefore takes four calls.
MHD_Result answer_secure(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                         const char* upload_data, size_t* upload_size, void** state)
{
    if (*state == nullptr)
        *state = secure_request_begins(nullptr, url, connection);
    auto* u = static_cast<secure_upload*>(*state);
    if (!u->started) {   // headers only: wait for the body
        u->started = true;
        u->request.method = method ? method : "";
        u->request.target = url ? url : "";
        MHD_get_connection_values(connection, MHD_HEADER_KIND, keep_header, &u->request);
        return MHD_YES;
    }
    // Setting the size to 0 reports the piece as consumed; otherwise the library would offer the
    // same bytes again.
    if (*upload_size) {
        u->request.body.append(upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    auto* server = static_cast<tls_server*>(cls);
    const tls_server::answer a = server->keep(std::move(u->request));
    server->served++;
    // The library must copy the body, because a is gone when this function returns.
    MHD_Response* r = MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    MHD_Result ok = MHD_queue_response(connection, unsigned(a.status), r);
    // Gives up only our reference; a queued response lives on until it is sent.
    MHD_destroy_response(r);
    return ok;
}

// A request that ended (answered or broken off) frees its state here.
void secure_request_done(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
{
    delete static_cast<secure_upload*>(*state);
    *state = nullptr;
}

std::string read_all(const std::filesystem::path& p)
{
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Each failing step returns early and leaves daemon null, so a test must check running() before it
// uses the server.
tls_server::tls_server(handler h) : respond(std::move(h))
{
    char pattern[] = "/tmp/kv_tls_XXXXXX";
    // mkdtemp writes the final name into its argument, hence a writable array and not a literal.
    if (!::mkdtemp(pattern))
        return;
    folder = pattern;
    auto in = [&](const char* name) { return "'" + (folder / name).string() + "'"; };
    // The authority signs the server's certificate and is thrown away with
    // the folder: no key outlives the server.
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Loopback Test Authority' -keyout " +
        in("ca_key.pem") + " -out " + in("ca.pem") + " >/dev/null 2>&1 && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
        "subjectAltName=DNS:localhost,IP:127.0.0.1 -addext basicConstraints=critical,CA:FALSE -CA " +
        in("ca.pem") + " -CAkey " + in("ca_key.pem") + " -keyout " + in("key.pem") + " -out " + in("cert.pem") +
        " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return;
    key = read_all(folder / "key.pem");
    cert = read_all(folder / "cert.pem");
    authority = read_all(folder / "ca.pem");
    int fd = bind_loopback(bound_port);
    if (fd < 0 || ::listen(fd, 16) != 0)
        return;
    // The listening socket passed in replaces the port argument of 0. Key and certificate are
    // members, so their pointers stay good as long as the daemon runs.
    daemon = MHD_start_daemon(MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, answer_secure,
                              this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_HTTPS_MEM_KEY, key.c_str(),
                              MHD_OPTION_HTTPS_MEM_CERT, cert.c_str(), MHD_OPTION_NOTIFY_COMPLETED,
                              secure_request_done, nullptr, MHD_OPTION_URI_LOG_CALLBACK, secure_request_begins,
                              nullptr, MHD_OPTION_END);
    // A started daemon owns the socket and closes it when stopped; only a failed start leaves that
    // to us.
    if (!daemon)
        ::close(fd);
}

tls_server::~tls_server()
{
    // Stopping first ends the callbacks, which use this object, before its members go.
    if (daemon)
        MHD_stop_daemon(daemon);
    if (!folder.empty()) {
        // The error code form does not throw on a failed removal, which matters in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

tls_server::answer tls_server::keep(received_request r)
{
    answer a{200, "secure"};
    // The handler sees the request before it is moved into seen, and runs outside the lock.
    if (respond) a = respond(r);
    std::lock_guard<std::mutex> g(lock);
    seen.push_back(std::move(r));
    return a;
}

std::vector<received_request> tls_server::requests()
{
    std::lock_guard<std::mutex> g(lock);
    return seen;
}

}  // namespace http_test
