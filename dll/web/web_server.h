// web_server.h: the web status server's life cycle (start with the service,
// stop with it), its shared state (ini objects, folders, status record) and
// the dispatcher that routes each request to its handler.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/http_server/mini_http_server.h"
#include "common/ini/cached_ini.h"
#include "dll/web/status_record.h"

// Called by the service start: opens the ini objects and starts the thread
// that brings the server up; returns at once.
void init_skins();
// Called by the service stop: undoes what init_skins did.
void stop_web_server();

namespace web {

using req_params = cl::mini_http_server::req_params;

// Life cycle of the server: stopped, starting (the thread runs or the start
// failed) and serving.
enum class server_state : uint8_t { stopped, starting, serving };

struct web_globals {
    cl::cached_ini global_ini, data_ini, user_ini, settings_ini;
    std::u16string install_dir;   // empty when the registry does not name it
    std::u16string data_dir;      // the program-data folder, with a trailing backslash
    stat_info current_stat_info{};
    std::mutex remote_skin_lock;   // guards current_stat_info
};
web_globals& globals();

server_state state();
// Waits (at most timeout_ms) until the start thread has finished; the state
// it left.
server_state wait_started(uint32_t timeout_ms);
// The port the server was started on (0 while stopped).
int32_t server_port();

// The server's request handler and its password hook.
bool web_request_handler(req_params& params, const std::string& body);
void server_password_setup(cl::mini_http_server& server);
bool dispatch_request(req_params& params);

// The password key: the optional entropy that protects the server password
// in global.ini; [All] server_password_key, or the built-in text.
std::string password_key();
inline constexpr const char* builtin_password_key = "Qm4LwZ8hNc2R";

// True when the request carries credentials that the server accepts: it came
// from another computer and passed the check, or it carries Basic
// credentials with the server's password.
bool caller_authenticated(const req_params& params);

std::string u64_to_text(uint64_t value);

}  // namespace web
