// http_api.cpp: request queues, URL registrations and the bridge between
// libmicrohttpd's connection threads and the API's synchronous calls.
//
// Every listening port has one listener (libmicrohttpd daemons, one thread
// per connection). A request is parsed on its connection's thread, put on
// the queue whose registration matches it, and that thread then waits: it
// hands the body to entity-body reads as it arrives and sends the response
// once the queue's owner has given it.
#include "platform/http/server/http_api.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/http/server/connection_guard.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/file/file.h"

namespace http_api {

namespace {

// Bytes of a body held for a reader before the connection's thread waits.
constexpr std::size_t body_window = 64 * 1024;

// The position is the header's id: serialize puts a header's value into the known_headers slot of
// the index found here, so the order is fixed by the API. The first 20 names equal those of the
// response table; from index 20 on the two differ ("Accept" here, "Accept-Ranges" there). A
// missing name would leave a null pointer at the end, which the comparison in serialize cannot
// take.
const char* const request_header_names[header_request_maximum] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding", "Upgrade",
    "Via", "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding", "Content-Language",
    "Content-Location", "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept", "Accept-Charset",
    "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect", "From", "Host", "If-Match",
    "If-Modified-Since", "If-None-Match", "If-Range", "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Referer", "Range", "TE", "Translate", "User-Agent"};
// http_send_http_response walks the caller's known_headers by index and takes the name to send
// from the same index here, so a moved entry would send a value under another header's name.
const char* const response_header_names[header_response_maximum] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer", "Transfer-Encoding", "Upgrade",
    "Via", "Warning", "Allow", "Content-Length", "Content-Type", "Content-Encoding", "Content-Language",
    "Content-Location", "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept-Ranges", "Age",
    "ETag", "Location", "Proxy-Authenticate", "Retry-After", "Server", "Set-Cookie", "Vary",
    "WWW-Authenticate"};
// The index is the http_verb value: "GET" at 4 becomes http_verb(4). The first three entries are
// null, which is why serialize starts its search at 3; comparing a std::string with a null pointer
// is undefined.
const char* const verb_names[] = {nullptr, nullptr, nullptr, "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE",
                                  "TRACE", "CONNECT", "TRACK", "MOVE", "COPY", "PROPFIND", "PROPPATCH",
                                  "MKCOL", "LOCK", "UNLOCK", "SEARCH"};

// ASCII only and independent of the locale: the bytes of a multi-byte UTF-8 character pass through
// unchanged, so lower-casing cannot damage a host or path.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower(std::string s)
{
    for (char& c : s) c = lower(c);
    return s;
}

// Used for header names and the URL scheme. The sizes are compared first, so a mere prefix does
// not match and the loop may index both views with one counter.
bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// One response piece: bytes held here, or a range of a file handle that the
// sender keeps open until the response has gone.
struct piece {
    std::string bytes;
    // Null marks a piece of bytes; anything else makes offset and length count and bytes stay
    // empty. The handle is borrowed and not closed here: its owner is blocked in finish_response
    // while the connection's thread reads from it.
    win::handle file = nullptr;
    uint64_t offset = 0, length = 0;
};

// One request, shared by the connection's thread and the API calls that act on it. References are
// held by the holder that log_uri allocates, by the queue's pending and active containers and by
// calls in progress, so a sender can still look at completed after the connection has dropped its
// own reference.
struct request_ctx {
    // Filled on the connection's thread before the request is queued.
    std::string raw_uri;
    std::string method;
    std::string host;
    std::u16string full_url, cooked_host, abs_path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    sockaddr_storage remote{}, local{};
    bool has_body = false;
    // 0 means that the request never reached a queue: next_request starts at 1, so on_request can
    // tell a request the listener answered itself by this value.
    uint64_t id = 0;
    uint64_t connection_id = 0;
    uint64_t queue_id = 0;
    uint16_t port = 0;
    bool first_call_done = false;
    // Touched by the connection's thread alone, so it needs no lock. It keeps a second pass
    // through send_ready_response from queuing another response.
    bool response_queued = false;
    // Owned by the guard's list and valid until the connection closes. Null when the library gave
    // no socket for the connection, so users check it first.
    connection_guard::entry* guard_entry = nullptr;
    bool request_in = false;       // headers and body received: the guard's waits are over

    // Guarded by the state's lock.
    std::string body;              // received, not yet read
    // Set on the library's closing call without data, which also comes for a request that has no
    // body. It lets a body reader tell the end of the body from a lost connection.
    bool upload_complete = false;
    bool aborted = false;          // queue closed or URL removed
    // These turn true in this order: head_given at the first send call, response_ready once the
    // last piece is in, completed when the library is done with the request. After response_ready
    // the pieces must not change, as the connection's thread then reads them without the lock.
    bool head_given = false, response_ready = false, completed = false;
    bool body_wanted = false;      // a reader asked for the body
    uint16_t status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> response_headers;
    std::vector<piece> pieces;
    std::size_t piece_index = 0;   // the response reader's place
    uint64_t piece_offset = 0;
    // Both sides wait on this one variable for different conditions: the connection's thread for a
    // reader or an answer, API calls for body bytes or completion. Every change is therefore
    // announced with notify_all; notify_one could wake the side that has nothing to do.
    std::condition_variable cv;
};
using ctx_ptr = std::shared_ptr<request_ctx>;

// Calls that wait keep their own shared_ptr, so the object outlives its removal from the state's
// map and they can still see closed when they wake.
struct queue_state {
    uint64_t id = 0;
    bool closed = false;
    uint32_t waiting = 0;
    std::deque<ctx_ptr> pending;
    // Holds a request from its queuing until request_completed, thus also while it is in pending
    // and after it has been received. Calls that name a request by id look here.
    std::map<uint64_t, ctx_ptr> active;
    std::condition_variable cv;
};

// Kept in normalized form by parse_url, so that comparing two keys as plain strings is enough to
// find the same URL.
struct registration {
    std::string key;        // the URL in lower case
    std::string host;       // "+", "*" or a lower-case name
    uint16_t port = 0;
    std::string path;       // lower case, begins and ends with "/"
    uint64_t queue_id = 0;
    // Closing this descriptor releases the URL for other processes. reserve_url also returns its
    // failures through it, -1 for a URL that is held and -2 for a file that cannot be opened; such
    // a registration is not stored.
    int lock_fd = -1;       // holds the machine-wide reservation
};

// Shared by the registrations of a port. Destroying it does not stop the daemons, which are plain
// pointers: a running listener has to go through stop_listener, which stops them while the guard
// they call into still exists.
struct listener {
    uint16_t port = 0;
    std::unique_ptr<connection_guard> guard;   // outlives the daemons
    std::vector<MHD_Daemon*> daemons;
};

// The lock m guards this whole structure, the queues in it and the marked part of each request. It
// must not be held while a daemon is stopped, because the daemon's threads need it to finish.
struct api_state {
    std::mutex m;
    // The counters start at 1 because 0 has a meaning: a queue id is handed out as a handle, where
    // 0 would be null, and a request id of 0 marks a request without a queue.
    uint64_t next_queue = 1, next_request = 1, next_connection = 1;
    // The time limits and connection bounds are copied into a listener when it starts. A later
    // change reaches only listeners started after it.
    unsigned idle_timeout_s = 120;
    unsigned header_wait_s = 120;
    service_config_connections connections;
    bool loopback_only = false;
    std::map<uint64_t, std::shared_ptr<queue_state>> queues;
    std::vector<registration> registrations;
    std::map<uint16_t, std::unique_ptr<listener>> listeners;
};

// Lives as long as the process: connection threads may still look at it
// while static objects go away.
api_state& state()
{
    static api_state* s = new api_state;
    return *s;
}

// A handle is the queue's id cast to a pointer and is not dereferenced. A stale or invented handle
// is simply not found, and as ids only count up, the handle of a closed queue does not come to
// mean a newer one. Call with the lock held.
std::shared_ptr<queue_state> find_queue(api_state& s, queue_handle h)
{
    auto it = s.queues.find(uint64_t(reinterpret_cast<uintptr_t>(h)));
    return it == s.queues.end() ? nullptr : it->second;
}

// Null covers an unknown queue as well as a request that is over, so callers report both with the
// same error. The returned reference keeps the request alive while the caller waits with the lock
// released.
ctx_ptr find_active(api_state& s, queue_handle h, request_id id)
{
    auto q = find_queue(s, h);
    if (!q) return nullptr;
    auto it = q->active.find(id);
    return it == q->active.end() ? nullptr : it->second;
}

// "http://host:port/path/" split and checked.
bool parse_url(const char16_t* url, registration& out)
{
    std::string text;
    if (!url || !machine::to_utf8(url, text)) return false;
    const std::string scheme = "http://";
    if (text.size() <= scheme.size() || !equal_nocase(text.substr(0, scheme.size()), scheme)) return false;
    const std::size_t host_start = scheme.size();
    const std::size_t slash = text.find('/', host_start);
    if (slash == std::string::npos || text.back() != '/') return false;
    const std::string authority = text.substr(host_start, slash - host_start);
    // The last colon splits off the port, so an IPv6 literal keeps its own: "[::1]:8080" gives the
    // host "[::1]" and the port 8080. An empty host or an empty port is refused here.
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == authority.size()) return false;
    unsigned port = 0;
    for (char c : authority.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + unsigned(c - '0');
        // Checked after each digit, so the number cannot overflow however long the text is: from
        // at most 65535 one more digit gives at most 655359.
        if (port > 65535) return false;
    }
    if (port == 0) return false;
    out.host = lower(authority.substr(0, colon));
    out.port = uint16_t(port);
    out.path = lower(text.substr(slash));
    out.key = "http://" + out.host + ":" + std::to_string(port) + out.path;
    return true;
}

// The machine-wide hold on a URL: a lock file under the root's objects.
int reserve_url(const std::string& key)
{
    // Gives the descriptor that holds the lock, -1 when another holder has the URL and -2 when the
    // lock file cannot be opened. A failure to create the directory is not looked at here, since
    // the open below then fails.
    std::error_code ec;
    const std::filesystem::path dir = machine::root_path() / "objects" / "http";
    std::filesystem::create_directories(dir, ec);
    std::string name;
    static constexpr char hex[] = "0123456789abcdef";
    // The key contains "/" and ":", so its bytes become two hex digits each to make a plain file
    // name: "h" (0x68) becomes "68".
    for (unsigned char c : key) {
        name += hex[c >> 4];
        name += hex[c & 15];
    }
    if (name.size() > 200) name.resize(200);   // file names stay short; the key prefix is unique enough
    // Close-on-exec matters: a started program that inherited the descriptor would share the lock
    // and keep the URL reserved after this process had closed its own.
    const int fd = ::open((dir / (name + ".url")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -2;
    // The lock belongs to the open file, not to the file's existence: a file left behind by an
    // ended process reserves nothing, as the kernel releases its lock. The non-blocking form turns
    // a taken URL into an error instead of a wait under the state's lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Percent-decoding of a URL path; false for an escape that gives no byte.
bool unescape_path(std::string_view in, std::string& out)
{
    auto hexval = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the input: for "%41" at 0 the last index is 2 of size 3,
        // which passes, while "%4" has size 2 and fails.
        if (i + 2 >= in.size()) return false;
        const int h = hexval(in[i + 1]), l = hexval(in[i + 2]);
        if (h < 0 || l < 0) return false;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The index then moves past the two digits, and
        // the loop's own step past the "%". The bytes are not checked as UTF-8 here; the caller's
        // conversion to UTF-16 comes after.
        out += char(h * 16 + l);
        i += 2;
    }
    return true;
}

// A dual-stack socket reports an IPv4 client as ::ffff:a.b.c.d. Such an address is rewritten as a
// plain IPv4 one, port included; other addresses stay as they are.
void to_ipv4_if_mapped(sockaddr_storage& a)
{
    if (a.ss_family != AF_INET6) return;
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&a);
    if (!IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) return;
    // Built aside first because six points into a: clearing a before the port and the address are
    // copied out would lose them. The IPv4 address is the last 4 of the 16 bytes, from index 12.
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = six->sin6_port;
    std::memcpy(&four.sin_addr, &six->sin6_addr.s6_addr[12], 4);
    std::memset(&a, 0, sizeof a);
    std::memcpy(&a, &four, sizeof four);
}

// The bytes of a remote address without its port, a v4-mapped v6 address as
// its v4 one: the connections of one address share its bound.
std::string address_bytes(const sockaddr* a)
{
    if (!a) return {};
    sockaddr_storage copy{};
    // Copies just what the family defines. The source is a sockaddr that may be shorter than
    // sockaddr_storage, and copying the larger size would read past its end.
    std::memcpy(&copy, a, a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    to_ipv4_if_mapped(copy);
    if (copy.ss_family == AF_INET) {
        const auto& four = reinterpret_cast<const sockaddr_in&>(copy);
        // IPv4 gives 4 bytes and IPv6 gives 16, so addresses of the two families cannot compare
        // equal. The bytes are a key for comparison, not text, and may contain zeros.
        return std::string(reinterpret_cast<const char*>(&four.sin_addr), 4);
    }
    const auto& six = reinterpret_cast<const sockaddr_in6&>(copy);
    return std::string(reinterpret_cast<const char*>(&six.sin6_addr), 16);
}

// The library keeps the pointer instead of copying the text, so text must stay valid until the
// response has gone; the callers pass string literals. Destroying the response at the end gives up
// this function's reference only, the queued one stays.
MHD_Result queue_text(MHD_Connection* con, unsigned status, const char* text)
{
    MHD_Response* r = MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text),
                                                      MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(r, "Content-Type", "text/html");
    const MHD_Result ret = MHD_queue_response(con, status, r);
    MHD_destroy_response(r);
    return ret;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                          size_t value_size)
{
    auto* ctx = static_cast<request_ctx*>(cls);
    // Copied because API calls on other threads read the headers later. A header without a value
    // arrives as null and is stored as an empty string; repeated headers stay separate entries in
    // their order of arrival.
    ctx->headers.emplace_back(std::string(key, key_size), value ? std::string(value, value_size) : std::string());
    return MHD_YES;
}

// Returns the first header of that name. A header that is absent and one that is empty look the
// same to the caller.
std::string header_value(const request_ctx& ctx, std::string_view name)
{
    for (const auto& [k, v] : ctx.headers)
        if (equal_nocase(k, name)) return v;
    return std::string();
}

// The registration that takes a request: a strong "+" or an exact host,
// then "*"; the longest path prefix within each group.
const registration* match(const api_state& s, uint16_t port, const std::string& host, const std::string& path)
{
    // Host and path are compared in lower case on both sides: the registrations are stored so, the
    // caller lowers the host, and the path is lowered here. The result points into the
    // registrations and holds only as long as the lock does.
    const std::string lpath = lower(path);
    const registration* best = nullptr;
    int best_rank = -1;
    for (const registration& r : s.registrations) {
        if (r.port != port) continue;
        int rank;
        if (r.host == "+" || r.host == host) rank = 2;
        else if (r.host == "*") rank = 1;
        else continue;
        // The registered path must be a prefix. A request for "/app" is shorter than "/app/" and
        // does not match it, while "/app/x" does.
        if (lpath.compare(0, r.path.size(), r.path) != 0) continue;
        // The rank outweighs the length: a "+" on "/" scores 200001 and beats a "*" on "/app/x/"
        // with 100007. Within one rank the longer path wins, and on equal scores the earlier
        // registration stays.
        const int score = rank * 100000 + int(r.path.size());
        if (score > best_rank) {
            best_rank = score;
            best = &r;
        }
    }
    return best;
}

// Yields at most one piece's worth per call and keeps its place in the request. The library calls
// it for an ordinary response, and send_raw_response drives it in the same way, so both send the
// same bytes.
ssize_t read_response(void* cls, uint64_t, char* buf, size_t max)
{
    auto* ctx = static_cast<request_ctx*>(cls);
    // The pieces do not change once the response is ready; only this reader
    // moves through them, on the connection's thread.
    while (ctx->piece_index < ctx->pieces.size()) {
        piece& p = ctx->pieces[ctx->piece_index];
        const uint64_t size = p.file ? p.length : p.bytes.size();
        // Passes over finished and empty pieces within the call, because the end of the body has
        // its own return value and an empty piece must not look like a result. The offset restarts
        // at 0 for the next piece.
        if (ctx->piece_offset >= size) {
            ++ctx->piece_index;
            ctx->piece_offset = 0;
            continue;
        }
        // A piece of 40000 bytes with room for 32768 goes out as 32768 and then 7232.
        const std::size_t n = std::size_t(std::min<uint64_t>(max, size - ctx->piece_offset));
        if (!p.file) {
            std::memcpy(buf, p.bytes.data() + ctx->piece_offset, n);
            ctx->piece_offset += n;
            return ssize_t(n);
        }
        uint32_t got = 0;
        // Seeks to an absolute place each time, so the position the owner left the handle at does
        // not matter. Reading nothing means the file ends before the announced length; the
        // response then has to fail, as its length has already been declared.
        if (!win::set_file_pointer_ex(p.file, int64_t(p.offset + ctx->piece_offset), nullptr, win::file_begin) ||
            !win::read_file(p.file, buf, uint32_t(n), &got, nullptr) || got == 0)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        ctx->piece_offset += got;
        return ssize_t(got);
    }
    return MHD_CONTENT_READER_END_OF_STREAM;
}

void* log_uri(void*, const char* uri, MHD_Connection*)
{
    // The library calls this before on_request and passes the result on as *con_cls. A
    // heap-allocated shared_ptr lets that bare pointer carry one reference, which
    // request_completed deletes. The URI is kept here because the url given to on_request comes
    // without the query.
    auto* holder = new ctx_ptr(std::make_shared<request_ctx>());
    (*holder)->raw_uri = uri ? uri : "";
    return holder;
}

void request_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode)
{
    auto* holder = static_cast<ctx_ptr*>(*con_cls);
    if (!holder) return;
    // Starts the connection's idle wait, also for requests the listener answered itself. It is
    // done before the state's lock is taken, so the guard's lock is not nested inside it here.
    if (connection_guard::entry* e = (*holder)->guard_entry) e->guard->request_ended(e);
    api_state& s = state();
    {
        std::lock_guard<std::mutex> guard(s.m);
        request_ctx& ctx = **holder;
        ctx.completed = true;
        // Ending without a ready response means that the client went or the queue did. A response
        // that was ready leaves the flag alone.
        ctx.aborted = ctx.aborted || !ctx.response_ready;
        // The queue may already be closed, and a request that never had one carries queue_id 0,
        // which no queue uses; in both cases there is nothing to erase.
        if (auto it = s.queues.find(ctx.queue_id); it != s.queues.end()) it->second->active.erase(ctx.id);
        // Releases the sender in finish_response and a reader waiting for body bytes. Both hold
        // their own reference, so deleting the holder afterwards does not pull the request from
        // under them.
        ctx.cv.notify_all();
    }
    delete holder;
    *con_cls = nullptr;
}

// Identity unescaping: the raw path reaches the handler, which decodes it
// itself so that the query string stays as the client sent it.
size_t keep_escaped(void*, MHD_Connection*, char* s)
{
    return std::strlen(s);
}

MHD_Result send_ready_response(MHD_Connection* con, request_ctx& ctx);

// Runs once the headers are in and before the library takes the body. It either queues an answer,
// or files the request with its queue and returns MHD_YES without one, whereupon the library goes
// on to the body and calls on_request again.
MHD_Result first_call(api_state& s, uint16_t port, MHD_Connection* con, request_ctx& ctx, const char* url,
                      const char* method, const ctx_ptr& holder)
{
    if (const MHD_ConnectionInfo* ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
        ctx.guard_entry = static_cast<connection_guard::entry*>(ci->socket_context);
    }
    MHD_get_connection_values_n(con, MHD_HEADER_KIND, collect_header, &ctx);
    ctx.method = method ? method : "";
    std::string raw_path = url ? url : "";
    std::string query;
    // Taken with its "?", so "/a?x=1" gives "?x=1" and the full URL needs no separator. Without a
    // "?" it stays empty.
    if (const std::size_t q = ctx.raw_uri.find('?'); q != std::string::npos) query = ctx.raw_uri.substr(q);
    std::string decoded;
    // The path is decoded before it is matched, so an escaped spelling reaches the same
    // registration as the plain one. A broken escape or text that does not convert to UTF-16 is
    // answered with 400, and as the id is still 0 the body is dropped.
    if (!unescape_path(raw_path, decoded) || !machine::to_utf16(decoded, ctx.abs_path) ||
        !machine::to_utf16(query, ctx.query))
        return queue_text(con, MHD_HTTP_BAD_REQUEST, "<h1>Bad Request</h1>");
    std::string host_header = header_value(ctx, "Host");
    std::string host_name = host_header;
    // Cuts the port from the Host header: "[::1]:80" gives "[::1]" and "name:80" gives "name". A
    // "[" without its "]" gives an empty name (npos + 1 is 0), which only a "+" or "*"
    // registration can take.
    if (!host_name.empty() && host_name[0] == '[') host_name = host_name.substr(0, host_name.find(']') + 1);
    else host_name = host_name.substr(0, host_name.find(':'));
    ctx.host = host_header;
    machine::to_utf16(host_header.empty() ? "localhost" : host_header, ctx.cooked_host);
    ctx.full_url = u"http://" + ctx.cooked_host + ctx.abs_path + ctx.query;

    if (const MHD_ConnectionInfo* ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        const sockaddr* a = ci->client_addr;
        std::memcpy(&ctx.remote, a, a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    if (const MHD_ConnectionInfo* ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        socklen_t len = sizeof ctx.local;
        ::getsockname(ci->connect_fd, reinterpret_cast<sockaddr*>(&ctx.local), &len);
    }
    to_ipv4_if_mapped(ctx.remote);
    to_ipv4_if_mapped(ctx.local);
    const std::string length = header_value(ctx, "Content-Length");
    // A Content-Length of "0" or "000" counts as no body; any other character in it, or a
    // Transfer-Encoding header, counts as one. The flag decides whether this call waits for a
    // reader and whether the owner is told of a body.
    ctx.has_body = (!length.empty() && length.find_first_not_of('0') != std::string::npos) ||
                   !header_value(ctx, "Transfer-Encoding").empty();

    std::unique_lock<std::mutex> guard(s.m);
    const registration* r = match(s, port, lower(host_name), decoded);
    std::shared_ptr<queue_state> q;
    if (r)
        if (auto it = s.queues.find(r->queue_id); it != s.queues.end() && !it->second->closed) q = it->second;
    // Without a queue the id stays 0, which tells on_request to drop whatever body follows.
    if (!q) return queue_text(con, MHD_HTTP_NOT_FOUND, "<h1>Not Found</h1>");
    ctx.id = s.next_request++;
    ctx.connection_id = s.next_connection++;
    ctx.queue_id = q->id;
    ctx.port = port;
    // Entered under the same lock as the pending entry, so a receiver that takes the request can
    // at once use its id in other calls. One request serves one receiver, hence the single
    // wake-up.
    q->active[ctx.id] = holder;
    q->pending.push_back(holder);
    q->cv.notify_one();
    if (!ctx.has_body) return MHD_YES;
    // The body is taken (and "100 Continue" sent to a client that waits
    // for it) only once the queue's owner reads it; an answer given before
    // that, such as a refusal of the declared length, goes out at once.
    ctx.cv.wait(guard, [&] { return ctx.body_wanted || ctx.response_ready || ctx.aborted; });
    // Answers at once only if the response came before anybody asked for the body. After an abort
    // without a response the body still passes through on_request, whose last call then sends the
    // 503.
    if (!ctx.response_ready || ctx.body_wanted) return MHD_YES;
    // Sending may block on a slow client, and the library's completion callback takes this lock,
    // so it must be free before a response goes out.
    guard.unlock();
    return send_ready_response(con, ctx);
}

bool send_all(int fd, const char* data, std::size_t size)
{
    while (size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // could end the process. A partial send advances the pointer and the loop goes on with the
        // rest.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= std::size_t(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 30'000) <= 0) return false;   // a client that takes nothing for 30 s is gone
            continue;
        }
        return false;
    }
    return true;
}

// The library writes its own reason phrase for a status. A response whose
// phrase differs is written here, status line included, and the connection
// is closed after it (the library cannot be told that the response went).
MHD_Result send_raw_response(MHD_Connection* con, request_ctx& ctx, uint64_t total)
{
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!ci) return MHD_NO;
    const int fd = ci->connect_fd;
    std::string head = "HTTP/1.1 " + std::to_string(ctx.status) + " " + ctx.reason + "\r\n";
    for (const auto& [name, value] : ctx.response_headers) head += name + ": " + value + "\r\n";
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    // The date is written here because http_send_http_response leaves out the owner's Date header
    // and the library adds nothing to a response it does not know of. Content-Length is stated for
    // HEAD too, whose body is then not sent.
    head += "Connection: close\r\nContent-Length: " + std::to_string(total) + "\r\nDate: " + date + "\r\n\r\n";
    bool ok = send_all(fd, head.data(), head.size());
    if (ctx.method != "HEAD") {
        char buffer[32 * 1024];
        while (ok) {
            const ssize_t n = read_response(&ctx, 0, buffer, sizeof buffer);
            // Stops at the end of the pieces and at a read error alike. In the second case the
            // client gets fewer bytes than Content-Length announced and can tell that the response
            // was cut short.
            if (n <= 0) break;
            ok = send_all(fd, buffer, std::size_t(n));
        }
    }
    // Unread input (a body that was refused) would make the close reset the
    // connection before the client has read the answer: it is taken and
    // dropped for a short, bounded time first.
    ::shutdown(fd, SHUT_WR);
    char sink[16 * 1024];
    // Bounded twice: 64 rounds of at most 16 KiB take no more than 1 MiB, and with up to 200 ms of
    // waiting per round no more than about 12.8 s. A pause of 200 ms or the client's own close
    // ends it sooner.
    for (int rounds = 0; ok && rounds < 64; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) break;
    }
    // The library closes the connection on MHD_NO and reports the request as completed, which is
    // what releases the sender waiting in finish_response.
    return MHD_NO;
}

MHD_Result send_ready_response(MHD_Connection* con, request_ctx& ctx)
{
    if (ctx.response_queued) return MHD_YES;
    ctx.response_queued = true;
    uint64_t total = 0;
    // The whole size is known before the first byte goes out, so the response carries a length
    // instead of being chunked.
    for (const piece& p : ctx.pieces) total += p.file ? p.length : p.bytes.size();
    const unsigned status = ctx.status ? ctx.status : 500;
    // An empty reason means the library's own phrase will do. For status 200 a reason of "OK" also
    // takes the library's path and can keep the connection alive, while "Fine" goes out by the raw
    // path.
    if (!ctx.reason.empty() && ctx.reason != MHD_get_reason_phrase_for(status))
        return send_raw_response(con, ctx, total);
    // The response holds a bare pointer to the request. That works because the holder is deleted
    // in request_completed, after the library has finished reading.
    MHD_Response* r = MHD_create_response_from_callback(total, 32 * 1024, read_response, &ctx, nullptr);
    if (!r) return MHD_NO;
    for (const auto& [name, value] : ctx.response_headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    const MHD_Result ret = MHD_queue_response(con, ctx.status ? ctx.status : 500, r);
    MHD_destroy_response(r);
    return ret;
}

// Called several times per request: first with the headers, then for each part of the body, last
// with no data. It may block, since the connection has a thread to itself. Setting
// *upload_data_size to 0 tells the library that the data was taken.
MHD_Result on_request(void* cls, MHD_Connection* con, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_data_size, void** con_cls)
{
    api_state& s = state();
    const auto port = uint16_t(reinterpret_cast<uintptr_t>(cls));
    auto* holder = static_cast<ctx_ptr*>(*con_cls);
    if (!holder) return MHD_NO;
    request_ctx& ctx = **holder;
    if (!ctx.first_call_done) {
        ctx.first_call_done = true;
        return first_call(s, port, con, ctx, url, method, *holder);
    }
    // The request is in once its body is (MHD calls with no data then):
    // until that, the header wait keeps running, so that a body that
    // trickles in holds a connection no longer than headers that do.
    if (*upload_data_size == 0 && ctx.guard_entry && !ctx.request_in) {
        ctx.request_in = true;
        ctx.guard_entry->guard->request_started(ctx.guard_entry);
    }
    if (ctx.id == 0) {   // answered by the listener itself; its body is dropped
        *upload_data_size = 0;
        return MHD_YES;
    }
    std::unique_lock<std::mutex> guard(s.m);
    if (*upload_data_size) {
        // Once an answer is ready or the request is aborted, further body bytes are dropped, since
        // keeping them would serve no reader. A part is appended whole, so the body can exceed the
        // window by one part before the wait below holds the client back.
        if (!ctx.response_ready && !ctx.aborted) ctx.body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        ctx.cv.notify_all();
        // Hold back the client while a reader has a window's worth to take.
        ctx.cv.wait(guard, [&] { return ctx.body.size() < body_window || ctx.response_ready || ctx.aborted; });
        return MHD_YES;
    }
    ctx.upload_complete = true;
    ctx.cv.notify_all();
    ctx.cv.wait(guard, [&] { return ctx.response_ready || ctx.aborted; });
    // A ready response goes out even if the request was aborted meanwhile; the 503 is for requests
    // that will get no answer from their queue.
    if (!ctx.response_ready) {
        guard.unlock();
        return queue_text(con, MHD_HTTP_SERVICE_UNAVAILABLE, "<h1>Service Unavailable</h1>");
    }
    guard.unlock();
    return send_ready_response(con, ctx);
}

void notify_connection(void* cls, MHD_Connection* con, void** socket_context, MHD_ConnectionNotificationCode code)
{
    // Ties a guard entry to the connection through the library's socket context, where first_call
    // picks it up. It is released at the close, which follows the completion of the connection's
    // last request, so request_completed still finds a valid entry.
    auto* guard = static_cast<connection_guard*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* ci = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* from = MHD_get_connection_info(con, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        *socket_context = ci ? guard->opened(ci->connect_fd, from ? address_bytes(from->client_addr) : std::string())
                             : nullptr;
    } else if (*socket_context) {
        guard->closed(static_cast<connection_guard::entry*>(*socket_context));
        *socket_context = nullptr;
    }
}

// Must be called without the state's lock: stopping a daemon waits for its connection threads, and
// these take the lock to finish their requests. The guard goes when l does, after the daemons have
// stopped.
void stop_listener(std::unique_ptr<listener> l)
{
    if (!l) return;
    for (MHD_Daemon* d : l->daemons) MHD_stop_daemon(d);
}

std::unique_ptr<listener> start_listener(api_state& s, uint16_t port)
{
    auto l = std::make_unique<listener>();
    l->port = port;
    // The values follow the order of connection_limits: header wait, idle time, total bound, bound
    // per address. The guard starts its own thread on construction.
    l->guard = std::make_unique<connection_guard>(connection_limits{
        s.header_wait_s, s.idle_timeout_s, s.connections.max_connections, s.connections.max_per_address});
    // The port travels inside the callback's pointer argument, and on_request casts it back; there
    // is no object to keep alive.
    void* cls = reinterpret_cast<void*>(uintptr_t(port));
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    // The library's own bound stays above the guard's, so that the guard
    // makes room before the library refuses anyone.
    const unsigned library_limit = s.connections.max_connections + 64;
    // The options are a variable argument list read until MHD_OPTION_END. Without an address that
    // mark takes the place of MHD_OPTION_SOCK_ADDR, and the arguments after it are not read. The
    // types matter, as the compiler does not check them against the options.
    auto start = [&](unsigned extra, const sockaddr* addr) {
        return MHD_start_daemon(flags | extra, port, nullptr, nullptr, on_request, cls,
                                MHD_OPTION_URI_LOG_CALLBACK, log_uri, nullptr,
                                MHD_OPTION_NOTIFY_COMPLETED, request_completed, nullptr,
                                MHD_OPTION_NOTIFY_CONNECTION, notify_connection, l->guard.get(),
                                MHD_OPTION_UNESCAPE_CALLBACK, keep_escaped, nullptr,
                                MHD_OPTION_CONNECTION_TIMEOUT, s.idle_timeout_s,
                                MHD_OPTION_CONNECTION_LIMIT, library_limit,
                                addr ? MHD_OPTION_SOCK_ADDR : MHD_OPTION_END, addr, MHD_OPTION_END);
    };
    if (s.loopback_only) {
        sockaddr_in four{};
        four.sin_family = AF_INET;
        four.sin_port = htons(port);
        four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        MHD_Daemon* d4 = start(0, reinterpret_cast<const sockaddr*>(&four));
        if (!d4) return nullptr;
        l->daemons.push_back(d4);
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        six.sin6_addr = in6addr_loopback;
        if (MHD_Daemon* d6 = start(MHD_USE_IPv6, reinterpret_cast<const sockaddr*>(&six)))
            l->daemons.push_back(d6);   // a host without IPv6 serves IPv4 alone
    } else {
        // One IPv6 socket serves both families and reports IPv4 clients as mapped addresses, which
        // to_ipv4_if_mapped undoes. If it cannot be opened, IPv4 alone is tried before giving up.
        MHD_Daemon* d = start(MHD_USE_DUAL_STACK, nullptr);
        if (!d) d = start(0, nullptr);
        if (!d) return nullptr;
        l->daemons.push_back(d);
    }
    return l;
}

// Requests that came in on a port whose listener is about to stop: their
// connection threads must not wait for answers any more, or the stop would.
void abort_port(api_state& s, uint16_t port)
{
    for (auto& [id, q] : s.queues) {
        // Taken out of pending so that no receiver gets a request that can no longer be answered.
        // The active entries stay; each connection's thread wakes, sends its 503 and removes its
        // own in request_completed.
        std::erase_if(q->pending, [&](const ctx_ptr& c) { return c->port == port; });
        for (auto& [rid, ctx] : q->active) {
            if (ctx->port != port) continue;
            ctx->aborted = true;
            ctx->cv.notify_all();
        }
    }
}

// Takes a registration off its port; the caller stops a listener that has
// none left, outside the lock (its connection threads take the lock).
std::unique_ptr<listener> drop_registration(api_state& s, std::size_t index)
{
    // A copy, because erasing the element below destroys it while its port and descriptor are
    // still needed.
    registration r = s.registrations[index];
    s.registrations.erase(s.registrations.begin() + std::ptrdiff_t(index));
    if (r.lock_fd >= 0) ::close(r.lock_fd);
    // While another registration uses the port, the listener stays and requests already queued for
    // the removed URL can still be answered.
    for (const registration& other : s.registrations)
        if (other.port == r.port) return nullptr;
    auto it = s.listeners.find(r.port);
    if (it == s.listeners.end()) return nullptr;
    std::unique_ptr<listener> l = std::move(it->second);
    s.listeners.erase(it);
    // Done before the listener is handed back to be stopped. A request that arrives in between
    // finds no registration for the port and gets a 404, so it does not wait either.
    abort_port(s, r.port);
    return l;
}

// Copies the request into the caller's buffer; false when it needs more.
bool serialize(const request_ctx& ctx, http_request_v2* out, uint32_t length, uint32_t& needed)
{
    // Rounds up to a multiple of 8: 13 becomes (13 + 7) & ~7 = 16, and 16 stays 16. This keeps the
    // structures inside the buffer aligned, provided the buffer itself is.
    auto align = [](std::size_t n) { return (n + 7) & ~std::size_t(7); };
    std::vector<std::pair<int, const std::pair<std::string, std::string>*>> known;
    std::vector<const std::pair<std::string, std::string>*> unknown;
    for (const auto& h : ctx.headers) {
        int id = -1;
        for (int k = 0; k < int(header_request_maximum); ++k)
            if (equal_nocase(h.first, request_header_names[k])) id = k;
        if (id >= 0) known.emplace_back(id, &h);
        else unknown.push_back(&h);
    }
    int v = -1;
    for (int k = 3; k < int(http_verb::maximum); ++k)
        if (ctx.method == verb_names[k]) v = k;
    // The buffer is laid out as the fixed structure, the array of unknown headers, the two
    // addresses, the narrow strings and the wide URL. The sizes counted here must agree with what
    // is written further down, or the strings would run into the URL.
    std::size_t size = align(sizeof(http_request_v2));
    size += align(sizeof(unknown_header) * unknown.size());
    size += align(sizeof(sockaddr_storage)) * 2;
    const std::size_t texts_at = size;
    for (const auto& [id, h] : known) size += h->second.size() + 1;
    for (const auto* h : unknown) size += h->first.size() + h->second.size() + 2;
    size += ctx.method.size() + 1 + ctx.raw_uri.size() + 1;
    size = align(size);
    const std::size_t wide_at = size;
    size += 2 * (ctx.full_url.size() + 1);
    needed = uint32_t(std::min<std::size_t>(size, UINT32_MAX));
    if (size > length) {
        // A buffer that holds at least the fixed part still receives the id, by which other calls
        // can name the request. needed has been set by now in either case.
        if (length >= sizeof(http_request_v2)) {
            *out = http_request_v2{};
            out->id = ctx.id;
        }
        return false;
    }
    char* base = reinterpret_cast<char*>(out);
    *out = http_request_v2{};
    out->id = ctx.id;
    out->connection_id = ctx.connection_id;
    out->flags = ctx.has_body ? request_flag_more_entity_body_exists : 0;
    out->verb = v >= 0 ? http_verb(v) : http_verb::unknown;
    auto* unknown_at = reinterpret_cast<unknown_header*>(base + align(sizeof(http_request_v2)));
    auto* addr = base + align(sizeof(http_request_v2)) + align(sizeof(unknown_header) * unknown.size());
    std::memcpy(addr, &ctx.remote, sizeof ctx.remote);
    std::memcpy(addr + align(sizeof(sockaddr_storage)), &ctx.local, sizeof ctx.local);
    out->address.remote_address = reinterpret_cast<const sockaddr*>(addr);
    out->address.local_address = reinterpret_cast<const sockaddr*>(addr + align(sizeof(sockaddr_storage)));
    char* text = base + texts_at;
    // Copies a string with a closing zero, returns its place in the buffer and moves on. Each call
    // uses up size + 1 bytes, exactly what was counted above. The pointers lead into the caller's
    // buffer, which must therefore stay where it is.
    auto put = [&](const std::string& t) {
        std::memcpy(text, t.data(), t.size());
        text[t.size()] = 0;
        const char* at = text;
        text += t.size() + 1;
        return at;
    };
    for (const auto& [id, h] : known) {
        // The length field has 16 bits: a longer value is copied in full, but its stated length
        // stops at 65535 instead of wrapping round to a small number.
        out->headers.known_headers[id].raw_value_length = uint16_t(std::min<std::size_t>(h->second.size(), 0xFFFF));
        out->headers.known_headers[id].raw_value = put(h->second);
    }
    out->headers.unknown_header_count = uint16_t(unknown.size());
    out->headers.unknown_headers = unknown.empty() ? nullptr : unknown_at;
    for (std::size_t i = 0; i < unknown.size(); ++i) {
        new (&unknown_at[i]) unknown_header{};
        unknown_at[i].name_length = uint16_t(std::min<std::size_t>(unknown[i]->first.size(), 0xFFFF));
        unknown_at[i].name = put(unknown[i]->first);
        unknown_at[i].raw_value_length = uint16_t(std::min<std::size_t>(unknown[i]->second.size(), 0xFFFF));
        unknown_at[i].raw_value = put(unknown[i]->second);
    }
    if (out->verb == http_verb::unknown) {
        out->unknown_verb_length = uint16_t(std::min<std::size_t>(ctx.method.size(), 0xFFFF));
        out->unknown_verb = put(ctx.method);
    } else {
        put(ctx.method);
    }
    out->raw_url_length = uint16_t(std::min<std::size_t>(ctx.raw_uri.size(), 0xFFFF));
    out->raw_url = put(ctx.raw_uri);
    auto* wide = reinterpret_cast<char16_t*>(base + wide_at);
    ctx.full_url.copy(wide, ctx.full_url.size());
    wide[ctx.full_url.size()] = 0;
    // Host, path and query are parts of the full URL, as the API gives them.
    const std::size_t host_at = 7, path_at = host_at + ctx.cooked_host.size();
    const std::size_t query_at = path_at + ctx.abs_path.size();
    // Lengths are in bytes, two per UTF-16 unit, and stop at 0xFFFE, the largest even number the
    // field holds: 40000 units would be 80000 bytes and are given as 65534.
    auto bytes = [](std::size_t units) { return uint16_t(std::min<std::size_t>(units * 2, 0xFFFE)); };
    out->cooked.full_url = wide;
    out->cooked.full_url_length = bytes(ctx.full_url.size());
    out->cooked.host = wide + host_at;
    out->cooked.host_length = bytes(ctx.cooked_host.size());
    out->cooked.abs_path = wide + path_at;
    out->cooked.abs_path_length = bytes(ctx.abs_path.size());
    out->cooked.query_string = ctx.query.empty() ? nullptr : wide + query_at;
    out->cooked.query_string_length = bytes(ctx.query.size());
    return true;
}

// Marks the response ready and waits until the client has it or is gone.
uint32_t finish_response(std::unique_lock<std::mutex>& guard, const ctx_ptr& ctx)
{
    // Expects the lock to be held; the wait releases it so that the connection's thread can send.
    // The result is no_error even if the client has gone, since completed does not tell the two
    // apart.
    ctx->response_ready = true;
    ctx->cv.notify_all();
    ctx->cv.wait(guard, [&] { return ctx->completed; });
    return no_error;
}

}  // namespace

uint32_t http_initialize(api_version version, uint32_t flags, void*)
{
    // Checks its arguments only: the state comes into being at first use, so there is nothing to
    // set up here and nothing for http_terminate to undo.
    if (version.major != 1 && version.major != 2) return error_invalid_parameter;
    if (!(flags & (initialize_server | initialize_config))) return error_invalid_parameter;
    return no_error;
}

uint32_t http_terminate(uint32_t, void*)
{
    return no_error;
}

uint32_t http_set_service_configuration(void*, service_config id, const void* info, uint32_t length, void*)
{
    if (id == service_config::connections && info && length >= sizeof(service_config_connections)) {
        const auto* c = static_cast<const service_config_connections*>(info);
        // A bound of 0 is refused, because the guard would then have to close some connection for
        // each one that opens.
        if (!c->max_connections || !c->max_per_address) return error_invalid_parameter;
        api_state& s = state();
        std::lock_guard<std::mutex> guard(s.m);
        s.connections = *c;
        return no_error;
    }
    if (id != service_config::timeout || !info || length < sizeof(service_config_timeout_set))
        return error_invalid_parameter;
    const auto* t = static_cast<const service_config_timeout_set*>(info);
    api_state& s = state();
    std::lock_guard<std::mutex> guard(s.m);
    // Times are in seconds. A key other than these two is accepted without effect.
    if (t->key == timeout_key::idle_connection) s.idle_timeout_s = t->param;
    if (t->key == timeout_key::header_wait) s.header_wait_s = t->param;
    return no_error;
}

uint32_t http_create_http_handle(queue_handle* queue, uint32_t)
{
    if (!queue) return error_invalid_parameter;
    api_state& s = state();
    std::lock_guard<std::mutex> guard(s.m);
    auto q = std::make_shared<queue_state>();
    q->id = s.next_queue++;
    s.queues[q->id] = q;
    *queue = reinterpret_cast<queue_handle>(uintptr_t(q->id));
    return no_error;
}

uint32_t http_close_queue(queue_handle queue)
{
    api_state& s = state();
    std::vector<std::unique_ptr<listener>> stopped;
    {
        std::lock_guard<std::mutex> guard(s.m);
        auto q = find_queue(s, queue);
        if (!q) return error_invalid_handle;
        // Removed from the map first, so that no lookup finds the queue again. Receivers asleep on
        // it hold their own reference, see closed and return error_operation_aborted.
        s.queues.erase(q->id);
        q->closed = true;
        q->cv.notify_all();
        // Done here because abort_port goes through the state's map, which no longer contains this
        // queue. The connection threads wake and answer 503.
        for (auto& [id, ctx] : q->active) {
            ctx->aborted = true;
            ctx->cv.notify_all();
        }
        q->pending.clear();
        q->active.clear();
        // Runs from the end because drop_registration erases the entry at i: the entries below
        // keep their indices and none is skipped.
        for (std::size_t i = s.registrations.size(); i-- > 0;)
            if (s.registrations[i].queue_id == q->id)
                if (auto l = drop_registration(s, i)) stopped.push_back(std::move(l));
    }
    // The listeners were collected under the lock and are stopped after its release, since their
    // threads need the lock to end.
    for (auto& l : stopped) stop_listener(std::move(l));
    return no_error;
}

uint32_t http_add_url(queue_handle queue, const char16_t* url_prefix, void*)
{
    registration r;
    if (!parse_url(url_prefix, r)) return error_invalid_parameter;
    api_state& s = state();
    std::lock_guard<std::mutex> guard(s.m);
    auto q = find_queue(s, queue);
    if (!q) return error_invalid_handle;
    // A URL registered in this process is found in the list, one held by another process by the
    // lock file that reserve_url tries next.
    for (const registration& other : s.registrations)
        if (other.key == r.key) return error_already_exists;
    r.lock_fd = reserve_url(r.key);
    if (r.lock_fd == -1) return error_already_exists;
    if (r.lock_fd < 0) return error_access_denied;
    // The first registration on a port starts its listener and later ones share it. If the start
    // fails, the reservation is given back before returning, so the URL can be tried again.
    if (!s.listeners.count(r.port)) {
        auto l = start_listener(s, r.port);
        if (!l) {
            ::close(r.lock_fd);
            return error_sharing_violation;
        }
        s.listeners[r.port] = std::move(l);
    }
    // The lock has been held since before the listener started. A request that arrives at once
    // waits for it in first_call and then finds this registration.
    r.queue_id = q->id;
    s.registrations.push_back(std::move(r));
    return no_error;
}

uint32_t http_remove_url(queue_handle queue, const char16_t* url_prefix)
{
    registration r;
    if (!parse_url(url_prefix, r)) return error_invalid_parameter;
    api_state& s = state();
    std::unique_ptr<listener> stopped;
    {
        std::lock_guard<std::mutex> guard(s.m);
        auto q = find_queue(s, queue);
        if (!q) return error_invalid_handle;
        // The queue must match as well as the key: a URL registered by another queue counts as not
        // found.
        auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                               [&](const registration& o) { return o.key == r.key && o.queue_id == q->id; });
        if (it == s.registrations.end()) return error_not_found;
        stopped = drop_registration(s, std::size_t(it - s.registrations.begin()));
    }
    stop_listener(std::move(stopped));
    return no_error;
}

uint32_t http_receive_http_request(queue_handle queue, request_id, uint32_t, http_request_v2* buffer,
                                   uint32_t buffer_length, uint32_t* bytes_received, void*)
{
    if (!buffer) return error_invalid_parameter;
    api_state& s = state();
    std::unique_lock<std::mutex> guard(s.m);
    auto q = find_queue(s, queue);
    if (!q) return error_invalid_handle;
    ++q->waiting;
    // Several receivers may wait here. The condition is checked again after each wake-up, so one
    // whose request was taken by another goes back to sleep.
    q->cv.wait(guard, [&] { return q->closed || !q->pending.empty(); });
    --q->waiting;
    if (q->closed) return error_operation_aborted;
    // Leaves pending but stays in active, so the id remains usable for reading the body and
    // sending the response.
    ctx_ptr ctx = std::move(q->pending.front());
    q->pending.pop_front();
    uint32_t needed = 0;
    const bool fits = serialize(*ctx, buffer, buffer_length, needed);
    if (bytes_received) *bytes_received = needed;
    return fits ? no_error : error_more_data;
}

uint32_t http_receive_request_entity_body(queue_handle queue, request_id id, uint32_t, void* buffer,
                                          uint32_t buffer_length, uint32_t* bytes_received, void*)
{
    if (bytes_received) *bytes_received = 0;
    if (!buffer || !buffer_length) return error_invalid_parameter;
    api_state& s = state();
    std::unique_lock<std::mutex> guard(s.m);
    ctx_ptr ctx = find_active(s, queue, id);
    if (!ctx) return error_connection_invalid;
    if (!ctx->has_body) return error_handle_eof;
    // The first read releases first_call, which lets the library take the body in. Until then a
    // client that sent "Expect: 100-continue" holds its body back.
    if (!ctx->body_wanted) {
        ctx->body_wanted = true;
        ctx->cv.notify_all();
    }
    ctx->cv.wait(guard, [&] { return !ctx->body.empty() || ctx->upload_complete || ctx->aborted || ctx->completed; });
    // Bytes that have arrived are handed out first, even after an abort. Only an empty body gives
    // the end: error_handle_eof if the upload finished, error_connection_invalid if it broke off.
    if (ctx->body.empty()) return ctx->upload_complete ? error_handle_eof : error_connection_invalid;
    const std::size_t n = std::min<std::size_t>(buffer_length, ctx->body.size());
    std::memcpy(buffer, ctx->body.data(), n);
    ctx->body.erase(0, n);
    // Wakes the connection's thread, which may be holding the client back until the body is below
    // the window again.
    ctx->cv.notify_all();
    if (bytes_received) *bytes_received = uint32_t(n);
    return no_error;
}

uint32_t http_send_http_response(queue_handle queue, request_id id, uint32_t flags, const http_response_v1* response,
                                 void*, uint32_t* bytes_sent, void*, uint32_t, void*, void*)
{
    if (bytes_sent) *bytes_sent = 0;
    if (!response) return error_invalid_parameter;
    api_state& s = state();
    std::unique_lock<std::mutex> guard(s.m);
    ctx_ptr ctx = find_active(s, queue, id);
    // A request takes one head: a second call for the same id is refused, and further body data
    // goes through http_send_response_entity_body.
    if (!ctx || ctx->head_given || ctx->aborted) return error_connection_invalid;
    ctx->head_given = true;
    ctx->status = response->status_code;
    // Reason, headers and memory chunks are copied, because with the more-data flag this call
    // returns while the response is still being put together and the caller may then reuse its
    // memory.
    if (response->reason) ctx->reason.assign(response->reason, response->reason_length);
    for (uint32_t k = 0; k < header_response_maximum; ++k) {
        const known_header& h = response->headers.known_headers[k];
        // The length and the connection are the sender's business here.
        if (!h.raw_value || k == header_content_length || k == header_connection ||
            k == header_transfer_encoding || k == header_date)
            continue;
        ctx->response_headers.emplace_back(response_header_names[k], std::string(h.raw_value, h.raw_value_length));
    }
    for (uint16_t i = 0; i < response->headers.unknown_header_count; ++i) {
        const unknown_header& h = response->headers.unknown_headers[i];
        if (!h.name || !h.raw_value) continue;
        ctx->response_headers.emplace_back(std::string(h.name, h.name_length),
                                           std::string(h.raw_value, h.raw_value_length));
    }
    for (uint16_t i = 0; i < response->entity_chunk_count; ++i) {
        const data_chunk& c = response->entity_chunks[i];
        if (c.type == chunk_type::from_memory && c.buffer)
            ctx->pieces.push_back({std::string(static_cast<const char*>(c.buffer), c.buffer_length), nullptr, 0, 0});
    }
    // Nothing goes out yet: the connection's thread waits for response_ready, which the last call
    // without this flag sets.
    if (flags & send_response_flag_more_data) return no_error;
    return finish_response(guard, ctx);
}

uint32_t http_send_response_entity_body(queue_handle queue, request_id id, uint32_t flags, uint16_t chunk_count,
                                        const data_chunk* chunks, uint32_t* bytes_sent, void*, uint32_t, void*,
                                        void*)
{
    if (bytes_sent) *bytes_sent = 0;
    if (chunk_count && !chunks) return error_invalid_parameter;
    api_state& s = state();
    std::unique_lock<std::mutex> guard(s.m);
    ctx_ptr ctx = find_active(s, queue, id);
    // Body data needs a head before it and is refused once the response is ready, because the
    // connection's thread then reads the pieces without the lock.
    if (!ctx || !ctx->head_given || ctx->response_ready || ctx->aborted) return error_connection_invalid;
    uint64_t total = 0;
    // A separate pass before anything is added, so a call refused for this reason leaves the
    // response as it was.
    for (uint16_t i = 0; i < chunk_count; ++i) {
        // A file is read while the final call waits, so it may come only then.
        if (chunks[i].type != chunk_type::from_memory && (flags & send_response_flag_more_data))
            return error_invalid_parameter;
    }
    for (uint16_t i = 0; i < chunk_count; ++i) {
        const data_chunk& c = chunks[i];
        if (c.type == chunk_type::from_memory) {
            if (!c.buffer && c.buffer_length) return error_invalid_parameter;
            ctx->pieces.push_back({std::string(static_cast<const char*>(c.buffer), c.buffer_length), nullptr, 0, 0});
            total += c.buffer_length;
        } else {
            if (!c.file || c.file == win::invalid_handle_value) return error_invalid_handle;
            ctx->pieces.push_back({std::string(), c.file, c.starting_offset, c.length});
            total += c.length;
        }
    }
    if (flags & send_response_flag_more_data) return no_error;
    const uint32_t result = finish_response(guard, ctx);
    // Counts the chunks of this last call alone, without the head or earlier calls, and stops at
    // the largest 32-bit value.
    if (bytes_sent) *bytes_sent = uint32_t(std::min<uint64_t>(total, UINT32_MAX));
    return result;
}

// The number of http_receive_http_request calls now blocked on the queue; an unknown or closed
// queue gives 0.
uint32_t http_waiting_receives(queue_handle queue)
{
    api_state& s = state();
    std::lock_guard<std::mutex> guard(s.m);
    auto q = find_queue(s, queue);
    return q ? q->waiting : 0;
}

void set_loopback_only(bool loopback_only)
{
    api_state& s = state();
    std::lock_guard<std::mutex> guard(s.m);
    // Read when a listener starts, so ports that are already open keep the addresses they listen
    // on.
    s.loopback_only = loopback_only;
}

}  // namespace http_api
