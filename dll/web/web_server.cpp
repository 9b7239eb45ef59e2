// web_server.cpp: start and stop of the web status server, its password
// hook and the dispatcher of its request paths.
#include "dll/web/web_server.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

#include "common/file/file_hnd.h"
#include "common/file/folders.h"
#include "common/http_server/http_auth.h"
#include "common/security/protected_hex.h"
#include "common/security/secret_compare.h"
#include "common/strutil/compare.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"
#include "common/trace/tracer.h"
#include "dll/web/connection_history.h"
#include "dll/web/cpu_gpu_hist.h"
#include "dll/web/cross_site.h"
#include "dll/web/host_check.h"
#include "dll/web/prio_lists.h"
#include "dll/web/remote_skins.h"
#include "dll/web/tracert.h"
#include "dll/web/usage_cache.h"
#include "dll/web/web_handlers.h"
#include "dll/web/util_handler.h"

namespace web {

namespace {

// Brings the status server up on a thread of its own, takes it down again and routes its requests.
// init_skins sets the folders and opens the ini files, then starts the thread that prepares the
// data sources, configures the server and publishes it under life_lock; stop_web_server undoes
// this in an order that lets no late server appear. A request passes the host check and the
// cross-site check before dispatch_request chooses a handler by path. The server password is made
// once per run, on first need, under a lock of its own.
constexpr int32_t default_port = 1487;
constexpr uint32_t ini_write_delay = 2000;       // ms
constexpr uint32_t worker_idle_period = 300000;  // ms
constexpr uint32_t purge_period = 4000;          // ms
constexpr uint32_t scheme_basic_and_digest = 3;

// The server object and the start thread; guarded by life_lock.
struct life {
    std::mutex life_lock;
    std::condition_variable changed;
    std::unique_ptr<cl::mini_http_server> server;
    std::thread start_thread;
    std::mutex password_lock;   // guards password and its first making
    std::string password;
    server_state now = server_state::stopped;
    // True while no start is running, so wait_started returns at once if init_skins was never
    // called.
    bool start_done = true;
    int32_t port = 0;
};

life& the_life()
{
    static life l;
    return l;
}

uint64_t random_u64()
{
    return (cl::temp_name_number() << 32) ^ cl::temp_name_number();
}

// The name is joined straight to data_dir, which must be set and end in a backslash by then. The
// delay is changed under the ini object's own lock, as it is shared with that object's other
// users.
void open_ini(cl::cached_ini& ini, const std::u16string& name)
{
    ini.set_file(globals().data_dir + name, true);
    cl::mutex_auto guard(&ini.lock);
    ini.write_delay = ini_write_delay;
}

void init_skins_thread()
{
    life& l = the_life();
    // The trace table, status record, priority lists and history are set up before the server
    // starts, because a request may ask for them as soon as it listens.
    create_tracert();
    {
        std::lock_guard<std::mutex> guard(globals().remote_skin_lock);
        std::memset(&globals().current_stat_info, 0, sizeof(stat_info));
    }
    load_prio_lists();
    cpu_gpu_history().start();
    auto server = std::make_unique<cl::mini_http_server>();
    server->pool.cleanup_period_ms = worker_idle_period;
    const std::string server_id = cl::http_auth::make_server_id();
    server->roots = {u"korvalune"};
    server->auth = std::make_unique<cl::http_auth>(server_id);
    server->auth->arm_purge(purge_period);
    std::u16string files = globals().data_dir + u"pub\\";
    // Shortens each "\.\" to a single backslash, one per pass: "C:\x\.\.\pub\" becomes
    // "C:\x\.\pub\" and then "C:\x\pub\". Every pass removes two characters, so the loop ends.
    for (std::size_t at; (at = files.find(u"\\.\\")) != std::u16string::npos;) files.replace(at, 3, u"\\");
    server->files_root = files;
    // The server's address opens the console page.
    server->index_page = u"console.htm";
    server->site_root_redirect = true;
    server->port = globals().global_ini.get_int(u"All", u"server_port", default_port);
    server->auth_local = false;
    server->auth_settings.realm = "korvalune";
    server->auth_settings.schemes = scheme_basic_and_digest;
    // Both hooks have to be in place before start, since requests can arrive from then on.
    server->handler = web_request_handler;
    server->before_auth = server_password_setup;
    const bool started = server->start();
    {
        // Port, server, state and the done flag change under one lock, so a waiter never sees half
        // of them. The port is copied before the pointer is moved away. After a failed start the
        // state stays at starting, but start_done is still set, so that nobody waits for longer
        // than needed.
        std::lock_guard<std::mutex> guard(l.life_lock);
        l.port = server->port;
        l.server = std::move(server);
        l.now = started ? server_state::serving : server_state::starting;
        l.start_done = true;
    }
    l.changed.notify_all();
    cl::trace_write(&cl::msg_tracer, "init_skins end\n");
}

}  // namespace

web_globals& globals()
{
    // Lives as long as the library: the ini objects outlive every stop, and
    // at process exit their write-back jobs must not be cancelled after the
    // thread records of the platform layer are gone.
    static web_globals* g = new web_globals;
    return *g;
}

server_state state()
{
    std::lock_guard<std::mutex> guard(the_life().life_lock);
    return the_life().now;
}

// Returns when the start thread has finished or the time is up, whichever is first. The result is
// the state at that moment and may still be starting, so callers have to test it.
server_state wait_started(uint32_t timeout_ms)
{
    life& l = the_life();
    std::unique_lock<std::mutex> guard(l.life_lock);
    l.changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return l.start_done; });
    return l.now;
}

int32_t server_port()
{
    std::lock_guard<std::mutex> guard(the_life().life_lock);
    return the_life().port;
}

std::string u64_to_text(uint64_t value)
{
    return std::to_string(value);
}

std::string password_key()
{
    std::u16string key;
    globals().global_ini.get_string_default(key, u"All", u"server_password_key", u"");
    return key.empty() ? std::string(builtin_password_key) : cl::to_multibyte(key);
}

// The server's password, made on first use from global.ini [All]
// server_password; fixed from then until the service stops.
std::string current_password()
{
    life& l = the_life();
    // Held until the password is made, so two first callers cannot each draw a random one and end
    // up with different values. Inside it the ini object's lock is taken; code that holds an ini
    // lock must therefore not call this.
    std::lock_guard<std::mutex> guard(l.password_lock);
    if (!l.password.empty()) return l.password;
    cl::cached_ini& ini = globals().global_ini;
    std::u16string stored;
    ini.get_string_default(stored, u"All", u"server_password", u"");
    std::string value = cl::to_utf8(stored);
    // Nothing stored gives a random password that lives in memory only; it is not written back and
    // differs after the next start.
    if (value.empty()) return l.password = u64_to_text(random_u64());
    const std::string key = password_key();
    // A leading '!' marks a password typed in as plain text. "!abc" is cut to "abc", protected,
    // and written over the original, so the plain form does not stay in the ini file. From here on
    // both forms are protected text and share the unprotect step below.
    if (value.front() == '!') {
        value = cl::dpapi_protect_hex(value.substr(1), key);
        cl::mutex_auto ini_guard(&ini.lock);
        ini.put_string(u"All", u"server_password", cl::to_wide(value), false);
        ini.flush();
    }
    l.password = cl::dpapi_unprotect_hex(value, key);
    // Covers stored text that cannot be opened with the key. The server never runs with an empty
    // password, and caller_authenticated rejects an empty one too.
    if (l.password.empty()) l.password = u64_to_text(random_u64());
    return l.password;
}

void server_password_setup(cl::mini_http_server& server)
{
    // Fills the password only while the settings hold none, so later calls leave the one in use
    // alone.
    if (server.auth_settings.password.empty()) server.auth_settings.password = current_password();
}

// Accepts a request the server has already authenticated, or else reads its Authorization header
// for Basic credentials. Only the password is compared; the user name is ignored. decrypt uses
// this for callers from other machines.
bool caller_authenticated(const req_params& params)
{
    if (params.authenticated) return true;
    if (!params.request) return false;
    const auto& header = params.request->headers.known_headers[http_api::header_authorization];
    if (!header.raw_value) return false;
    // The length comes from the header record, so the text is not searched for a terminating zero.
    const std::string authorization(header.raw_value, header.raw_value_length);
    const auto credentials = cl::http_auth::parse_basic(authorization);
    return !credentials.second.empty() && cl::secrets_equal(credentials.second, current_password());
}

bool web_request_handler(req_params& params, const std::string&)
{
    // Every request passes here, the static pages' too: a Host that does
    // not name this server gets nothing of it.
    if (!names_this_server(params)) {
        params.status = 400;
        params.body = "Bad Request";
        params.cacheable = false;
        return true;
    }
    if (refused_cross_site(params)) {
        params.status = 403;
        params.body = "Forbidden";
        params.cacheable = false;
        return true;
    }
    const bool answered = dispatch_request(params);
    // Command replies describe the present state, so they must not be answered from a cache. A
    // request nobody answered keeps its setting, as the server may still serve a file for it.
    if (answered) params.cacheable = false;
    return answered;
}

bool dispatch_request(req_params& params)
{
    const std::u16string& path = params.path;
    auto prefix = [&](const char* lead) {
        // Compares exactly seven characters without regard to case, the length of both "/stats/"
        // and "/skins/". A prefix of another length needs this changed.
        return path.size() >= 7 && cl::strnicmp_len(cl::to_utf8(path.substr(0, 7)).data(), 7, lead, 7) == 0;
    };
    if (prefix("/stats/")) return stats_handler(params);
    if (path == u"/kez") return driver_command_handler(params);
    if (path == u"/util") return util_handler(params);
    if (path == u"/ini") return ini_handler(params);
    // Without an install folder the skins path is treated like any unknown path and stays
    // unanswered.
    if (prefix("/skins/") && !globals().install_dir.empty()) return remote_skin_request(params);
    return false;
}

}  // namespace web

void init_skins()
{
    using namespace web;
    cl::trace_write(&cl::msg_tracer, "init_skins start\n");
    web_globals& g = globals();
    g.install_dir.clear();
    cl::get_install_dir(u"korvalune", g.install_dir);
    g.data_dir = cl::program_data_dir(u"korvalune");
    // Later code appends file names directly, so the folder has to end in a backslash. An empty
    // folder is left empty, as a lone backslash would point to the root of the drive.
    if (!g.data_dir.empty() && g.data_dir.back() != u'\\') g.data_dir += u'\\';
    open_ini(g.global_ini, u"global.ini");
    open_ini(g.data_ini, u"data.ini");
    open_ini(g.user_ini, u"user.ini");
    open_ini(g.settings_ini, u"settings.ini");
    init_bin_cons();
    life& l = the_life();
    std::lock_guard<std::mutex> guard(l.life_lock);
    if (l.start_thread.joinable()) return;   // started twice without a stop
    // Set before the thread exists and while the lock is held. The thread needs the same lock to
    // publish its result, so its values cannot be overwritten by these.
    l.now = server_state::starting;
    l.start_done = false;
    l.start_thread = std::thread(init_skins_thread);
}

void stop_web_server()
{
    using namespace web;
    life& l = the_life();
    std::thread starting;
    {
        std::lock_guard<std::mutex> guard(l.life_lock);
        // Moved out so that the join happens without the lock: the start thread takes life_lock at
        // its end and would otherwise wait for this function forever. The member left behind is
        // not joinable, which lets init_skins start again.
        starting = std::move(l.start_thread);
    }
    bin_cons_stop();
    // No server may come up after the stop: the start thread ends first.
    if (starting.joinable()) starting.join();
    std::unique_ptr<cl::mini_http_server> server;
    {
        std::lock_guard<std::mutex> guard(l.life_lock);
        // Taken out under the lock but stopped after it, so state and server_port can be called
        // while the server winds down.
        server = std::move(l.server);
        l.now = server_state::stopped;
        l.port = 0;
    }
    {
        std::lock_guard<std::mutex> guard(l.password_lock);
        // The next start then reads the stored password again, which is how a changed one takes
        // effect.
        l.password.clear();
    }
    if (server) {
        // The server ends before the trace table, history and usage cache are torn down below,
        // because its request handlers use them.
        server->stop();
        server.reset();
    }
    remote_skins_clear();
    destroy_tracert();
    cpu_gpu_history().stop();
    usage_cache_clear();
}
