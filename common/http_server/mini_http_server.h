// mini_http_server.h: the programs' small HTTP server on the HTTP Server
// API: URL roots on one port, a receive loop and one pool job per request,
// optional authentication, one handler and files from a local folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "common/http_server/http_auth.h"
#include "common/http_server/thread_pool.h"
#include "common/sync/event.h"
#include "platform/http/server/http_api.h"

namespace cl {

class mini_http_server {
public:
    // The handler's view of one request and the place for its answer.
    struct req_params {
        std::map<std::string, std::string> query;
        std::string host;                        // raw Host header
        std::u16string path;                     // below the root, "/" separated
        const http_api::http_request_v2* request = nullptr;
        int32_t status = 0;
        uint32_t content_length = 0;
        bool cacheable = true;                   // Expires a day ahead, else no-cache headers
        bool authenticated = false;              // the credentials were checked and accepted
        bool local = false;                      // from this machine: its loopback or its own address
        std::string content_type = "text/plain; charset=\"utf-8\"";
        std::string auth_info;                   // challenge of a 401, else Digest information
        std::string location;                    // where a redirect (302) sends the client
        std::string body;

        // The query value of name (compared exactly), or def.
        std::string get(const std::string& name, const std::string& def = std::string()) const
        {
            const auto it = query.find(name);
            return it == query.end() ? def : it->second;
        }
    };
    using handler_type = std::function<bool(req_params&, const std::string& body)>;

    // Bytes of one request buffer: 128 KiB beyond the record.
    static constexpr uint32_t request_buffer_size = 128 * 1024 + sizeof(http_api::http_request_v2);
    static constexpr uint32_t body_piece = 32 * 1024;

    mini_http_server();
    // Ends the pool first (waiting for running requests), then frees the
    // rest; it does not stop the server.
    ~mini_http_server();
    mini_http_server(const mini_http_server&) = delete;
    mini_http_server& operator=(const mini_http_server&) = delete;

    // Registers every root and starts the receive loop; false when the API,
    // the queue or a registration failed (stop is still called later).
    bool start();
    void stop();

    static void parse_query(std::string_view query, req_params& params);
    void send_headers(req_params& params);
    uint32_t send_body(req_params& params);
    void send_file(req_params& params, const std::u16string& path);
    void init_mime_types();

    http_api::queue_handle queue = nullptr;   // set by start, never changed while workers run
    event loop_done;
    std::atomic<bool> stopping{false};
    thread_pool pool;
    std::map<std::u16string, std::string> mime_types;
    int32_t port = 80;
    std::u16string host;
    std::vector<std::u16string> roots;
    std::u16string files_root;                   // ends with "\"
    // The file of files_root that a request for a root itself gets, as a
    // folder's address opens its page; empty: such a request gets 400.
    std::u16string index_page;
    // The site's own root "/" (registered beside the roots) sends the client
    // to the first root; any other path outside the roots then gets 404.
    bool site_root_redirect = false;
    std::unique_ptr<http_auth> auth;
    bool auth_local = true;
    bool impersonate = true;
    int32_t max_body = 5 * 1024 * 1024;
    auth_request auth_settings;
    handler_type handler;
    std::function<void(mini_http_server&)> before_auth;

private:
    void receive_loop();
    void process_request(std::shared_ptr<uint64_t[]> buffer);
    // An error answer (400, 401, 403, 404, 413, 501): never cacheable.
    void answer_text(req_params& params, int32_t status, const char* body);
    std::u16string root_url(const std::u16string& root) const;

    bool loop_started = false;   // stop waits for loop_done only then
    bool queue_closed = false;   // by stop; queue keeps its value for the workers
    // Serialises before_auth and the copying of auth_settings, which it may
    // change while other requests read them.
    std::mutex settings_lock;
};

}  // namespace cl
#endif
