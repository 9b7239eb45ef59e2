// winhttp_handles.cpp: WinHTTP sessions, connections and requests as handles,
// their options, credentials and status callbacks, and the closing of
// handles with its notification.
#include "platform/http/client/winhttp_internal.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <curl/curl.h>
#include <string.h>

#include "platform/win32/sync/win_error.h"

namespace winhttp {
namespace {

// Keeps the table that maps each handle to a shared object and does the work of opening,
// configuring and closing sessions, connections and requests. A session comes first, a connection
// is made under it and a request under that; each child holds shared pointers upward, so a parent
// object outlives its own closed handle. Calls look their handle up in the table under this lock
// and then work on their own shared copy with the lock released. Callback and context are copied
// from parent to child at creation, while proxy and connect timeout live in the session alone.
// Results are reported through the return value together with the thread's last error, which
// success sets to 0.
std::mutex table_lock;
// The map is built on first use, and callers hold table_lock for as long as they touch it or an
// iterator into it.
std::unordered_map<hinternet, std::shared_ptr<handle_object>>& table()
{
    static std::unordered_map<hinternet, std::shared_ptr<handle_object>> handles;
    return handles;
}

// Building a u16string from a null pointer is undefined, so null optional arguments are turned
// into empty text here.
std::u16string text_or_empty(const char16_t* p)
{
    return p ? std::u16string(p) : std::u16string();
}

// libcurl's global state is set up once, before the first transfer.
void curl_global_once()
{
    // Initialisation of a function-local static runs once even when several threads arrive
    // together; the later ones wait until it is finished.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// The constant false result lets a bool function set the error and leave in one statement;
// functions that return handles call it and then return null.
bool fail(uint32_t code)
{
    win::set_last_error(code);
    return false;
}

}  // namespace

request_object::~request_object()
{
    // The transfer has to end first: libcurl wants an easy handle out of its multi handle before
    // either is cleaned up, and the header lists must stay valid as long as the transfer can read
    // them. This runs when the last shared pointer goes, which may be later than close_handle and
    // on another thread.
    end_transfer(*this);
    if (curl)
        curl_easy_cleanup(curl);
    if (multi)
        curl_multi_cleanup(multi);
    // The credentials' copies are wiped before their memory is freed.
    ::explicit_bzero(user.data(), user.size() * sizeof(char16_t));
    ::explicit_bzero(password.data(), password.size() * sizeof(char16_t));
}

// The returned shared pointer keeps the object alive for the caller even if another thread closes
// the handle in the meantime. Null means the handle is unknown or already closed.
std::shared_ptr<handle_object> find_handle(hinternet h)
{
    std::lock_guard<std::mutex> guard(table_lock);
    auto it = table().find(h);
    return it == table().end() ? nullptr : it->second;
}

hinternet add_handle(std::shared_ptr<handle_object> object)
{
    // The address is taken before the pointer is moved into the table, since the moved-from
    // pointer would be null.
    hinternet h = object.get();
    std::lock_guard<std::mutex> guard(table_lock);
    table().emplace(h, std::move(object));
    return h;
}

std::shared_ptr<handle_object> remove_handle(hinternet h)
{
    std::lock_guard<std::mutex> guard(table_lock);
    auto it = table().find(h);
    if (it == table().end())
        return nullptr;
    // The pointer is moved out before the erase, so the object is not destroyed under table_lock;
    // a request's destructor ends a transfer and should not hold up other handle calls.
    auto object = std::move(it->second);
    table().erase(it);
    return object;
}

// Status values are single bits tested against the mask: with flags 0x400 a created notification
// (0x400) is raised and a closing one (0x800) is not. The callback runs on the calling thread,
// before notify returns, and the functions here call it without table_lock held, so it may itself
// call back into them.
void notify(const handle_object& object, hinternet h, uint32_t status, void* info, uint32_t info_length)
{
    if (object.callback && (object.callback_flags & status))
        object.callback(h, object.context, status, info, info_length);
}

std::string to_latin1(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    // One byte comes out per UTF-16 unit: 0xE9 stays 0xE9, 0x20AC becomes '?', and a surrogate
    // pair becomes two '?'.
    for (char16_t c : text)
        out.push_back(c < 0x100 ? char(c) : '?');
    return out;
}

std::u16string from_latin1(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    // Going through unsigned char prevents sign extension; where char is signed, byte 0xE9 would
    // otherwise become 0xFFE9.
    for (char c : text)
        out.push_back(char16_t(static_cast<unsigned char>(c)));
    return out;
}

char16_t* allocate_string(std::u16string_view text)
{
    // The extra unit holds the terminator: three characters take 8 bytes, and an empty text still
    // gives an allocated string. Null is returned only when memory runs out.
    auto* p = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (!p)
        return nullptr;
    std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
    p[text.size()] = 0;
    return p;
}

void* global_free(void* p)
{
    std::free(p);
    return nullptr;
}

void* local_free(void* p)
{
    std::free(p);
    return nullptr;
}

hinternet open(const char16_t* agent, uint32_t access_type, const char16_t* proxy, const char16_t* bypass,
               uint32_t flags)
{
    // Only 0, 1 and 3 pass; a value of 2 is refused.
    if (access_type != access_type_default_proxy && access_type != access_type_no_proxy &&
        access_type != access_type_named_proxy) {
        fail(error_invalid_parameter);
        return nullptr;
    }
    if (access_type == access_type_named_proxy && (!proxy || !*proxy)) {
        fail(error_invalid_parameter);
        return nullptr;
    }
    curl_global_once();
    auto s = std::make_shared<session_object>();
    s->agent = text_or_empty(agent);
    s->access_type = access_type;
    s->proxy = text_or_empty(proxy);
    s->bypass = text_or_empty(bypass);
    // No created notification is raised, because a new session has no callback yet; one can be set
    // only once the handle is returned.
    hinternet h = add_handle(s);
    win::set_last_error(0);
    return h;
}

hinternet connect(hinternet session, const char16_t* server, uint16_t port, uint32_t reserved)
{
    auto parent = find_handle(session);
    if (!parent) {
        fail(error_invalid_handle);
        return nullptr;
    }
    if (parent->kind != handle_kind::session) {
        fail(error_winhttp_incorrect_handle_type);
        return nullptr;
    }
    if (!server || !*server) {
        fail(error_winhttp_invalid_url);
        return nullptr;
    }
    auto c = std::make_shared<connection_object>();
    c->server = server;
    c->port = port;
    c->session = std::static_pointer_cast<session_object>(parent);
    // These are copies taken now: a later change on the session does not reach connections that
    // already exist.
    c->callback = parent->callback;
    c->callback_flags = parent->callback_flags;
    c->context = parent->context;
    hinternet h = add_handle(c);
    // The information points to a local variable, so the callback may read it only while it runs.
    notify(*c, h, callback_status_handle_created, &h, sizeof h);
    win::set_last_error(0);
    return h;
}

hinternet open_request(hinternet connection, const char16_t* verb, const char16_t* object,
                       const char16_t* version, const char16_t* referrer, const char16_t* const* accept_types,
                       uint32_t flags)
{
    auto parent = find_handle(connection);
    if (!parent) {
        fail(error_invalid_handle);
        return nullptr;
    }
    if (parent->kind != handle_kind::connection) {
        fail(error_winhttp_incorrect_handle_type);
        return nullptr;
    }
    auto r = std::make_shared<request_object>();
    r->connection = std::static_pointer_cast<connection_object>(parent);
    // A connection's session is set by connect, so this is not null and session_of can rely on it.
    r->session = parent->session;
    r->callback = parent->callback;
    r->callback_flags = parent->callback_flags;
    r->context = parent->context;
    // A null or empty verb means GET, and a null or empty object means the root path.
    r->verb = verb && *verb ? verb : u"GET";
    r->object = object && *object ? object : u"/";
    r->flags = flags;
    // Made before the handle is published, so failure here leaves nothing in the table and raises
    // no notification.
    r->multi = new_transfer_handle();
    if (!r->multi) {
        fail(win::error_not_enough_memory);
        return nullptr;
    }
    // The list ends at a null entry; a null list means no accept types.
    for (const char16_t* const* p = accept_types; p && *p; ++p)
        r->accept_types.emplace_back(*p);
    hinternet h = add_handle(r);
    notify(*r, h, callback_status_handle_created, &h, sizeof h);
    win::set_last_error(0);
    return h;
}

bool close_handle(hinternet h)
{
    // Leaving the table comes first, so of two competing closes only one gets the object and the
    // other fails with error_invalid_handle. A callback that uses the handle during the
    // notifications below gets that error too.
    auto object = remove_handle(h);
    if (!object)
        return fail(error_invalid_handle);
    if (object->kind == handle_kind::request) {
        auto& r = static_cast<request_object&>(*object);
        // The request's connection ends with it: nothing is kept for a
        // later request. A close from another thread while the request's
        // call runs ends that call's transfer; the connection itself goes
        // when the last user lets go of the object.
        r.aborted = true;
        // The wake follows the flag, so that a transfer roused by it finds aborted already set.
        wake_transfer(r);
        if (r.connected)
            notify(r, h, callback_status_closing_connection, nullptr, 0);
        if (r.connected)
            notify(r, h, callback_status_connection_closed, nullptr, 0);
    }
    hinternet closed = h;
    // The last notification for the handle, raised after those about its connection; the local
    // shared pointer keeps the object alive until the callback returns.
    notify(*object, h, callback_status_handle_closing, &closed, sizeof closed);
    win::set_last_error(0);
    return true;
}

status_callback set_status_callback(hinternet h, status_callback callback, uint32_t flags, uintptr_t reserved)
{
    auto object = find_handle(h);
    if (!object) {
        win::set_last_error(error_invalid_handle);
        return invalid_status_callback;
    }
    // A null result means no callback was set before; failure is told apart by
    // invalid_status_callback.
    status_callback previous = object->callback;
    object->callback = callback;
    object->callback_flags = callback ? flags : 0;
    win::set_last_error(0);
    return previous;
}

bool set_option(hinternet h, uint32_t option, const void* buffer, uint32_t length)
{
    auto object = find_handle(h);
    if (!object)
        return fail(error_invalid_handle);
    switch (option) {
    case option_context_value:
        if (!buffer || length < sizeof(uintptr_t))
            return fail(error_insufficient_buffer);
        // Copied bytewise because the caller's buffer need not be aligned. Handles created from
        // this one later inherit the new value, existing ones keep theirs.
        std::memcpy(&object->context, buffer, sizeof(uintptr_t));
        break;
    case option_connect_timeout: {
        if (!buffer || length < 4)
            return fail(error_insufficient_buffer);
        uint32_t ms;
        std::memcpy(&ms, buffer, 4);
        // Stored in the session whichever handle was given, so it applies to the other handles of
        // that session as well.
        session_of(*object).connect_timeout_ms = ms;
        break;
    }
    case option_security_flags: {
        if (object->kind != handle_kind::request)
            return fail(error_winhttp_incorrect_handle_type);
        if (!buffer || length < 4)
            return fail(error_insufficient_buffer);
        // The new bits replace the earlier ones and are not added to them.
        std::memcpy(&static_cast<request_object&>(*object).security_flags, buffer, 4);
        break;
    }
    case option_redirect_policy: {
        if (object->kind != handle_kind::request)
            return fail(error_winhttp_incorrect_handle_type);
        if (!buffer || length < 4)
            return fail(error_insufficient_buffer);
        uint32_t policy;
        std::memcpy(&policy, buffer, 4);
        // The policies are 0 to 2, so 3 is refused and the previous policy stays.
        if (policy > option_redirect_policy_always)
            return fail(error_invalid_parameter);
        static_cast<request_object&>(*object).redirect_policy = policy;
        break;
    }
    case option_proxy: {
        if (!buffer || length < sizeof(proxy_info))
            return fail(error_insufficient_buffer);
        const auto* info = static_cast<const proxy_info*>(buffer);
        session_object& s = session_of(*object);
        // Checked before the first assignment, so a refused access type leaves the session's proxy
        // settings as they were.
        if (info->access_type != access_type_default_proxy && info->access_type != access_type_no_proxy &&
            info->access_type != access_type_named_proxy)
            return fail(error_invalid_parameter);
        s.access_type = info->access_type;
        s.proxy = text_or_empty(info->proxy);
        s.bypass = text_or_empty(info->proxy_bypass);
        break;
    }
    default:
        return fail(error_winhttp_invalid_option);
    }
    win::set_last_error(0);
    return true;
}

bool query_option(hinternet h, uint32_t option, void* buffer, uint32_t* length)
{
    auto object = find_handle(h);
    if (!object)
        return fail(error_invalid_handle);
    if (!length)
        return fail(error_invalid_parameter);
    switch (option) {
    case option_context_value:
        // A null or short buffer gets the needed size in length, so a caller can ask once for the
        // size and again for the value.
        if (!buffer || *length < sizeof(uintptr_t)) {
            *length = sizeof(uintptr_t);
            return fail(error_insufficient_buffer);
        }
        std::memcpy(buffer, &object->context, sizeof(uintptr_t));
        *length = sizeof(uintptr_t);
        break;
    case option_connect_timeout:
        if (!buffer || *length < 4) {
            *length = 4;
            return fail(error_insufficient_buffer);
        }
        std::memcpy(buffer, &session_of(*object).connect_timeout_ms, 4);
        *length = 4;
        break;
    case option_security_certificate_struct: {
        if (object->kind != handle_kind::request)
            return fail(error_winhttp_incorrect_handle_type);
        auto& r = static_cast<request_object&>(*object);
        // A request without flag_secure has no certificate to ask for and fails by type; a secure
        // one whose certificate has not been recorded yet fails by state.
        if (!(r.flags & flag_secure))
            return fail(error_winhttp_incorrect_handle_type);
        if (!r.have_cert)
            return fail(error_winhttp_incorrect_handle_state);
        if (!buffer || *length < sizeof(certificate_info)) {
            *length = sizeof(certificate_info);
            return fail(error_insufficient_buffer);
        }
        auto* info = static_cast<certificate_info*>(buffer);
        *info = certificate_info{};
        // Each successful query allocates a new copy that the caller owns; the reset above
        // overwrites pointers from an earlier query, so those must be freed before the buffer is
        // reused.
        info->subject_info = allocate_string(r.cert_subject);
        *length = sizeof(certificate_info);
        break;
    }
    default:
        return fail(error_winhttp_invalid_option);
    }
    win::set_last_error(0);
    return true;
}

bool set_credentials(hinternet request, uint32_t target, uint32_t scheme, const char16_t* user,
                     const char16_t* password, void* reserved)
{
    auto object = find_handle(request);
    if (!object)
        return fail(error_invalid_handle);
    if (object->kind != handle_kind::request)
        return fail(error_winhttp_incorrect_handle_type);
    // The scheme must be exactly 1 or 8; a combination such as 9 is refused.
    if ((target != auth_target_server && target != auth_target_proxy) ||
        (scheme != auth_scheme_basic && scheme != auth_scheme_digest))
        return fail(error_invalid_parameter);
    auto& r = static_cast<request_object&>(*object);
    // A request holds one set of credentials: another call replaces target, scheme, user and
    // password together. Null texts are stored as empty.
    r.auth_target = target;
    r.auth_scheme = scheme;
    r.user = text_or_empty(user);
    r.password = text_or_empty(password);
    win::set_last_error(0);
    return true;
}

}  // namespace winhttp
