// http_api.h: the HTTP Server API (version 1 request queues, version 2
// request records) over libmicrohttpd: URL registrations that the processes
// of one machine root share, synchronous receives that a closed queue ends,
// entity-body reads, and responses from memory and from file handles.
#pragma once

#include <cstdint>

#include <sys/socket.h>

#include "platform/win32/sync/handle_table.h"

namespace http_api {

// Results (Win32 error numbers).
inline constexpr uint32_t no_error = 0;
inline constexpr uint32_t error_access_denied = 5;
inline constexpr uint32_t error_invalid_handle = 6;
inline constexpr uint32_t error_sharing_violation = 32;
inline constexpr uint32_t error_handle_eof = 38;
inline constexpr uint32_t error_invalid_parameter = 87;
inline constexpr uint32_t error_already_exists = 183;
inline constexpr uint32_t error_more_data = 234;
inline constexpr uint32_t error_operation_aborted = 995;
inline constexpr uint32_t error_connection_invalid = 1229;
inline constexpr uint32_t error_not_found = 1168;

using queue_handle = void*;
using request_id = uint64_t;

struct api_version {
    uint16_t major = 1, minor = 0;
};
inline constexpr uint32_t initialize_server = 0x1;
inline constexpr uint32_t initialize_config = 0x2;

// Request flags.
inline constexpr uint32_t request_flag_more_entity_body_exists = 0x1;
// Send flags.
inline constexpr uint32_t send_response_flag_more_data = 0x2;
inline constexpr uint32_t send_response_flag_buffer_data = 0x4;

enum class http_verb : uint32_t {
    unparsed, unknown, invalid, options, get, head, post, put, del, trace, connect, track, move, copy,
    propfind, proppatch, mkcol, lock, unlock, search, maximum
};

// Known request headers, in the API's order.
enum header_id : uint32_t {
    header_cache_control, header_connection, header_date, header_keep_alive, header_pragma, header_trailer,
    header_transfer_encoding, header_upgrade, header_via, header_warning, header_allow, header_content_length,
    header_content_type, header_content_encoding, header_content_language, header_content_location,
    header_content_md5, header_content_range, header_expires, header_last_modified, header_accept,
    header_accept_charset, header_accept_encoding, header_accept_language, header_authorization,
    header_cookie, header_expect, header_from, header_host, header_if_match, header_if_modified_since,
    header_if_none_match, header_if_range, header_if_unmodified_since, header_max_forwards,
    header_proxy_authorization, header_referer, header_range, header_te, header_translate,
    header_user_agent, header_request_maximum
};
// Known response headers: the general and entity ones above (0 to 19), then these.
enum response_header_id : uint32_t {
    header_accept_ranges = 20, header_age, header_etag, header_location, header_proxy_authenticate,
    header_retry_after, header_server, header_set_cookie, header_vary, header_www_authenticate,
    header_response_maximum
};

struct known_header {
    uint16_t raw_value_length = 0;   // bytes, without a NUL
    const char* raw_value = nullptr;
};
struct unknown_header {
    uint16_t name_length = 0;
    uint16_t raw_value_length = 0;
    const char* name = nullptr;
    const char* raw_value = nullptr;
};
struct request_headers {
    uint16_t unknown_header_count = 0;
    unknown_header* unknown_headers = nullptr;
    known_header known_headers[header_request_maximum];
};
struct response_headers {
    uint16_t unknown_header_count = 0;
    const unknown_header* unknown_headers = nullptr;
    known_header known_headers[header_response_maximum];
};

// The cooked URL: UTF-16, lengths in bytes; the path is unescaped, the query
// (with its "?") is as the client sent it.
struct cooked_url {
    uint16_t full_url_length = 0, host_length = 0, abs_path_length = 0, query_string_length = 0;
    const char16_t* full_url = nullptr;
    const char16_t* host = nullptr;
    const char16_t* abs_path = nullptr;
    const char16_t* query_string = nullptr;
};

struct transport_address {
    const sockaddr* remote_address = nullptr;   // IPv4-mapped clients appear as IPv4
    const sockaddr* local_address = nullptr;
};

struct http_version {
    uint16_t major = 1, minor = 1;
};

// A received request; every pointer points into the receiving buffer.
struct http_request_v2 {
    uint32_t flags = 0;
    uint64_t connection_id = 0;
    request_id id = 0;
    uint64_t url_context = 0;
    http_version version;
    http_verb verb = http_verb::unparsed;
    uint16_t unknown_verb_length = 0;
    uint16_t raw_url_length = 0;
    const char* unknown_verb = nullptr;
    const char* raw_url = nullptr;
    cooked_url cooked;
    transport_address address;
    request_headers headers;
    uint64_t bytes_received = 0;
};

enum class chunk_type : uint32_t { from_memory, from_file_handle };
struct data_chunk {
    chunk_type type = chunk_type::from_memory;
    const void* buffer = nullptr;   // from_memory
    uint32_t buffer_length = 0;
    uint64_t starting_offset = 0;   // from_file_handle: the byte range
    uint64_t length = 0;
    win::handle file = nullptr;
};

struct http_response_v1 {
    uint32_t flags = 0;
    http_version version;
    uint16_t status_code = 0;
    uint16_t reason_length = 0;
    const char* reason = nullptr;
    response_headers headers;
    uint16_t entity_chunk_count = 0;
    const data_chunk* entity_chunks = nullptr;
};

enum class service_config : uint32_t { ip_listen_list, ssl_cert_info, url_acl_info, timeout, connections };
// idle_connection: from a response to the next request's headers (default
// 120 s); header_wait: from a connection's start to its first request's
// headers (default 120 s). A connection over its time is closed.
enum class timeout_key : uint32_t { idle_connection, header_wait };
struct service_config_timeout_set {
    timeout_key key = timeout_key::idle_connection;
    uint16_t param = 0;   // seconds
};
// Connections a listener keeps: in all (beyond it, the connection that has
// waited longest for its headers is closed to make room for the new one;
// default 1000) and from one remote address (beyond it, the connection of
// that address that has waited longest for its headers makes room: a slow
// client cannot shut out the others of its address; default 64). Listeners
// started later take the values.
struct service_config_connections {
    uint32_t max_connections = 1000;
    uint32_t max_per_address = 64;
};

uint32_t http_initialize(api_version version, uint32_t flags, void* reserved);
uint32_t http_terminate(uint32_t flags, void* reserved);
uint32_t http_set_service_configuration(void* reserved, service_config id, const void* info, uint32_t length,
                                        void* overlapped);
uint32_t http_create_http_handle(queue_handle* queue, uint32_t reserved);
// Closing a queue removes its URLs, ends its waiting receives with
// error_operation_aborted and answers its unfinished requests with 503.
uint32_t http_close_queue(queue_handle queue);

// "http://HOST:PORT/PATH/" with HOST "+" (every name), "*" (names no other
// registration takes) or a host name. A URL that this or another process
// of the machine root holds gives error_already_exists; a port that another
// program listens on gives error_sharing_violation.
uint32_t http_add_url(queue_handle queue, const char16_t* url_prefix, void* reserved);
uint32_t http_remove_url(queue_handle queue, const char16_t* url_prefix);

// Waits for the next request (request id 0: any). A record that does not fit
// gives error_more_data and *bytes_received the size it needs; its id is set
// when the buffer holds the record's fixed part.
uint32_t http_receive_http_request(queue_handle queue, request_id id, uint32_t flags, http_request_v2* buffer,
                                   uint32_t buffer_length, uint32_t* bytes_received, void* overlapped);
// The next bytes of the request's body; error_handle_eof once it is all read.
uint32_t http_receive_request_entity_body(queue_handle queue, request_id id, uint32_t flags, void* buffer,
                                          uint32_t buffer_length, uint32_t* bytes_received, void* overlapped);
// The response head; without send_response_flag_more_data it also ends the
// response. A response ends when the client has it (or has gone).
uint32_t http_send_http_response(queue_handle queue, request_id id, uint32_t flags,
                                 const http_response_v1* response, void* cache_policy, uint32_t* bytes_sent,
                                 void* reserved1, uint32_t reserved2, void* overlapped, void* log_data);
uint32_t http_send_response_entity_body(queue_handle queue, request_id id, uint32_t flags, uint16_t chunk_count,
                                        const data_chunk* chunks, uint32_t* bytes_sent, void* reserved1,
                                        uint32_t reserved2, void* overlapped, void* log_data);

// Receives waiting on the queue right now (tests wait for one to block).
uint32_t http_waiting_receives(queue_handle queue);

// Listeners made from now on take the loopback addresses only (127.0.0.1
// and ::1) instead of every address; tests and benchmarks set it.
void set_loopback_only(bool loopback_only);

}  // namespace http_api
