// winhttp.h: the WinHTTP client interface that the programs call: sessions,
// connections and requests with their options, status notifications, the
// user's proxy settings and the proxy answer for a URL, over libcurl.
#pragma once

#include <cstdint>

namespace winhttp {

using hinternet = void*;

// Status callback: handle, context value, notification, information and its
// length, as WinHTTP hands them over.
using status_callback = void (*)(hinternet handle, uintptr_t context, uint32_t status, void* info,
                                 uint32_t info_length);
// What set_status_callback returns when the handle is not valid.
inline const status_callback invalid_status_callback = reinterpret_cast<status_callback>(uintptr_t(-1));

// Access types of open.
inline constexpr uint32_t access_type_default_proxy = 0;
inline constexpr uint32_t access_type_no_proxy = 1;
inline constexpr uint32_t access_type_named_proxy = 3;

// Flags of open_request.
inline constexpr uint32_t flag_refresh = 0x100;
inline constexpr uint32_t flag_secure = 0x800000;

// Options.
inline constexpr uint32_t option_connect_timeout = 3;
inline constexpr uint32_t option_context_value = 45;
inline constexpr uint32_t option_security_flags = 31;
inline constexpr uint32_t option_proxy = 38;
inline constexpr uint32_t option_security_certificate_struct = 32;
inline constexpr uint32_t option_redirect_policy = 88;
inline constexpr uint32_t option_redirect_policy_never = 0;
inline constexpr uint32_t option_redirect_policy_disallow_https_to_http = 1;
inline constexpr uint32_t option_redirect_policy_always = 2;

// Bits of option_security_flags.
inline constexpr uint32_t security_flag_ignore_unknown_ca = 0x100;
inline constexpr uint32_t security_flag_ignore_wrong_usage = 0x200;
inline constexpr uint32_t security_flag_ignore_cert_cn_invalid = 0x1000;
inline constexpr uint32_t security_flag_ignore_cert_date_invalid = 0x2000;

// Credentials.
inline constexpr uint32_t auth_target_server = 0;
inline constexpr uint32_t auth_target_proxy = 1;
inline constexpr uint32_t auth_scheme_basic = 1;
inline constexpr uint32_t auth_scheme_digest = 8;

// query_headers levels and modifiers.
inline constexpr uint32_t query_status_code = 19;
inline constexpr uint32_t query_raw_headers_crlf = 22;
inline constexpr uint32_t query_flag_number = 0x20000000;

// Notifications.
inline constexpr uint32_t callback_status_resolving_name = 0x1;
inline constexpr uint32_t callback_status_name_resolved = 0x2;
inline constexpr uint32_t callback_status_connecting_to_server = 0x4;
inline constexpr uint32_t callback_status_connected_to_server = 0x8;
inline constexpr uint32_t callback_status_sending_request = 0x10;
inline constexpr uint32_t callback_status_request_sent = 0x20;
inline constexpr uint32_t callback_status_receiving_response = 0x40;
inline constexpr uint32_t callback_status_response_received = 0x80;
inline constexpr uint32_t callback_status_closing_connection = 0x100;
inline constexpr uint32_t callback_status_connection_closed = 0x200;
inline constexpr uint32_t callback_status_handle_created = 0x400;
inline constexpr uint32_t callback_status_handle_closing = 0x800;
inline constexpr uint32_t callback_status_redirect = 0x4000;
inline constexpr uint32_t callback_status_intermediate_response = 0x8000;
inline constexpr uint32_t callback_status_secure_failure = 0x10000;
inline constexpr uint32_t callback_status_headers_available = 0x20000;
inline constexpr uint32_t callback_status_data_available = 0x40000;
inline constexpr uint32_t callback_status_read_complete = 0x80000;
inline constexpr uint32_t callback_status_write_complete = 0x100000;
inline constexpr uint32_t callback_status_request_error = 0x200000;
inline constexpr uint32_t callback_status_sendrequest_complete = 0x400000;
inline constexpr uint32_t callback_flag_all_notifications = 0xFFFFFFFF;

// Flags of a secure failure notification.
inline constexpr uint32_t secure_flag_cert_rev_failed = 0x1;
inline constexpr uint32_t secure_flag_invalid_cert = 0x2;
inline constexpr uint32_t secure_flag_cert_revoked = 0x4;
inline constexpr uint32_t secure_flag_invalid_ca = 0x8;
inline constexpr uint32_t secure_flag_cert_cn_invalid = 0x10;
inline constexpr uint32_t secure_flag_cert_date_invalid = 0x20;
inline constexpr uint32_t secure_flag_security_channel_error = 0x80000000;

// Automatic proxy options.
inline constexpr uint32_t autoproxy_auto_detect = 1;
inline constexpr uint32_t autoproxy_config_url = 2;
inline constexpr uint32_t auto_detect_type_dhcp = 1;
inline constexpr uint32_t auto_detect_type_dns_a = 2;

// Error codes (the thread's last error after a failed call).
inline constexpr uint32_t error_insufficient_buffer = 122;
inline constexpr uint32_t error_winhttp_timeout = 12002;
inline constexpr uint32_t error_winhttp_internal_error = 12004;
inline constexpr uint32_t error_winhttp_operation_cancelled = 12017;
inline constexpr uint32_t error_winhttp_invalid_url = 12005;
inline constexpr uint32_t error_winhttp_unrecognized_scheme = 12006;
inline constexpr uint32_t error_winhttp_name_not_resolved = 12007;
inline constexpr uint32_t error_winhttp_invalid_option = 12009;
inline constexpr uint32_t error_winhttp_cannot_connect = 12029;
inline constexpr uint32_t error_winhttp_connection_error = 12030;
inline constexpr uint32_t error_winhttp_header_not_found = 12150;
inline constexpr uint32_t error_winhttp_invalid_server_response = 12152;
inline constexpr uint32_t error_winhttp_redirect_failed = 12156;
inline constexpr uint32_t error_winhttp_secure_channel_error = 12157;
inline constexpr uint32_t error_winhttp_bad_auto_proxy_script = 12166;
inline constexpr uint32_t error_winhttp_unable_to_download_script = 12167;
inline constexpr uint32_t error_winhttp_incorrect_handle_type = 12018;
inline constexpr uint32_t error_winhttp_incorrect_handle_state = 12019;
inline constexpr uint32_t error_winhttp_secure_failure = 12175;
inline constexpr uint32_t error_winhttp_autodetection_failed = 12180;
inline constexpr uint32_t error_invalid_handle = 6;
inline constexpr uint32_t error_invalid_parameter = 87;

// The user's proxy settings; strings are allocated here and freed with
// global_free by the caller, null when absent.
struct current_user_ie_proxy_config {
    bool auto_detect = false;
    char16_t* auto_config_url = nullptr;
    char16_t* proxy = nullptr;
    char16_t* proxy_bypass = nullptr;
};

struct autoproxy_options {
    uint32_t flags = 0;
    uint32_t auto_detect_flags = 0;
    const char16_t* auto_config_url = nullptr;
    void* reserved = nullptr;
    uint32_t reserved2 = 0;
    bool auto_logon_if_challenged = false;
};

// What a request error notification points to: the failed call's
// identifier (1 receive response, 2 query data, 3 read, 4 write, 5 send)
// and its error.
struct async_result {
    uintptr_t result = 0;
    uint32_t error = 0;
};

// The proxy answer (24 bytes on the platform); strings as above.
struct proxy_info {
    uint32_t access_type = 0;
    char16_t* proxy = nullptr;
    char16_t* proxy_bypass = nullptr;
};

// The server certificate of a secure request; subject and issuer are freed
// with local_free, the other texts with global_free.
struct certificate_info {
    uint64_t expiry = 0;    // FILETIME
    uint64_t start = 0;     // FILETIME
    char16_t* subject_info = nullptr;
    char16_t* issuer_info = nullptr;
    char16_t* protocol_name = nullptr;
    char16_t* signature_algorithm_name = nullptr;
    char16_t* encryption_algorithm_name = nullptr;
    uint32_t key_size = 0;
};

hinternet open(const char16_t* agent, uint32_t access_type, const char16_t* proxy, const char16_t* bypass,
               uint32_t flags);
hinternet connect(hinternet session, const char16_t* server, uint16_t port, uint32_t reserved);
hinternet open_request(hinternet connection, const char16_t* verb, const char16_t* object,
                       const char16_t* version, const char16_t* referrer, const char16_t* const* accept_types,
                       uint32_t flags);
// Closing a session or connection with handles below it still open keeps it
// until the last of them is closed. The closing notification of a handle is
// raised before close_handle returns.
bool close_handle(hinternet h);

status_callback set_status_callback(hinternet h, status_callback callback, uint32_t flags, uintptr_t reserved);
bool set_option(hinternet h, uint32_t option, const void* buffer, uint32_t length);
bool query_option(hinternet h, uint32_t option, void* buffer, uint32_t* length);
bool set_credentials(hinternet request, uint32_t target, uint32_t scheme, const char16_t* user,
                     const char16_t* password, void* reserved);

// headers_length -1 (0xFFFFFFFF): the headers are NUL-terminated.
bool send_request(hinternet request, const char16_t* headers, uint32_t headers_length, const void* optional,
                  uint32_t optional_length, uint32_t total_length, uintptr_t context);
bool receive_response(hinternet request, void* reserved);
bool query_data_available(hinternet request, uint32_t* available);
bool read_data(hinternet request, void* buffer, uint32_t to_read, uint32_t* read);
// buffer null asks for the size (error_insufficient_buffer); texts are
// UTF-16 and their length is in bytes.
bool query_headers(hinternet request, uint32_t info_level, const char16_t* name, void* buffer,
                   uint32_t* length, uint32_t* index);

bool get_ie_proxy_config_for_current_user(current_user_ie_proxy_config* config);
bool get_proxy_for_url(hinternet session, const char16_t* url, const autoproxy_options* options,
                       proxy_info* info);

void* global_free(void* p);
void* local_free(void* p);

}  // namespace winhttp
