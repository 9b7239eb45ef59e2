// logind_watch.cpp: the login manager's signals over a private connection to
// the system bus, through libdbus, read on the caller's thread.
#include "platform/gui/logind_watch.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace gui::detail {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* manager_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
constexpr const char* session_interface = "org.freedesktop.login1.Session";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
// Bounds each blocking call on the caller's thread. That includes the property query handle() may
// make while read() is running.
constexpr int call_timeout_ms = 5000;

// The number in a session id: "2" and "c2" both give 2; none gives 0.
uint32_t id_number(const char* id)
{
    // Characters other than digits are skipped. The test against 0xFFFFFFFF before each step keeps
    // the 64-bit value from overflowing, and the result is then clamped: "4294967296" gives
    // 4294967295.
    uint64_t n = 0;
    for (const char* p = id; *p; ++p)
        if (*p >= '0' && *p <= '9' && n < 0xFFFFFFFFu) n = n * 10 + uint64_t(*p - '0');
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
}

// A variant's boolean; false when it holds none.
bool variant_bool(DBusMessageIter& variant, bool& out)
{
    DBusMessageIter inner;
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_VARIANT) return false;
    dbus_message_iter_recurse(&variant, &inner);
    if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_BOOLEAN) return false;
    // libdbus writes a dbus_bool_t, which is wider than bool, so the value goes through a local of
    // that type. The type checks above matter because get_basic writes whatever type the message
    // holds.
    dbus_bool_t b = false;
    dbus_message_iter_get_basic(&inner, &b);
    out = b;
    return true;
}

}  // namespace

logind_watch::~logind_watch()
{
    // A private connection must be closed explicitly before its last reference is dropped; unref
    // alone does not close it.
    if (!connection) return;
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// Takes over the request and releases it on every path; a null request, from a failed allocation,
// simply gives null. The caller must unref the reply. An error reply or a timeout also comes back
// as null, with the details dropped.
DBusMessage* logind_watch::call(DBusMessage* request)
{
    if (!request) return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, request, call_timeout_ms, &error);
    dbus_message_unref(request);
    dbus_error_free(&error);
    return reply;
}

void logind_watch::subscribe(const std::string& rule)
{
    // Waits for the bus's answer: once open returns, no signal is missed.
    DBusError error;
    dbus_error_init(&error);
    // Passing an error object is what makes libdbus wait for the answer; with null it would only
    // queue the request. A rule the bus refuses is not reported to the caller.
    dbus_bus_add_match(connection, rule.c_str(), &error);
    dbus_error_free(&error);
}

// Asks the login manager for one property of the session and blocks until it answers. out is
// written only on success, so callers can pass in a variable that already holds their fallback.
bool logind_watch::session_property_bool(const char* name, bool& out)
{
    DBusMessage* request = dbus_message_new_method_call(login1, session_path.c_str(), properties_interface, "Get");
    if (!request) return false;
    // libdbus takes the address of the string pointer, so the constant needs a local variable.
    const char* interface = session_interface;
    dbus_message_append_args(request, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = call(request);
    if (!reply) return false;
    DBusMessageIter it;
    const bool ok = dbus_message_iter_init(reply, &it) && variant_bool(it, out);
    dbus_message_unref(reply);
    return ok;
}

bool logind_watch::open()
{
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    // Private, because read() pops every message and the destructor closes the connection; on a
    // shared one both would disturb other users in the process.
    connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    if (!connection) return false;
    // Bus connections from libdbus end the process on disconnect by default. Here the loss is
    // reported by read() returning false.
    dbus_connection_set_exit_on_disconnect(connection, false);
    // Made before the session lookup and independent of it: sleep and resume are still reported
    // when no session is found, and open() still succeeds then.
    subscribe("type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
              "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'");

    // This process's session: the one the environment names, else the one
    // the manager finds for the process.
    const char* xdg = std::getenv("XDG_SESSION_ID");
    DBusMessage* request;
    if (xdg && *xdg) {
        request = dbus_message_new_method_call(login1, manager_path, manager_interface, "GetSession");
        if (request) dbus_message_append_args(request, DBUS_TYPE_STRING, &xdg, DBUS_TYPE_INVALID);
    } else {
        request = dbus_message_new_method_call(login1, manager_path, manager_interface, "GetSessionByPID");
        const dbus_uint32_t pid = dbus_uint32_t(::getpid());
        if (request) dbus_message_append_args(request, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
    }
    // A request that could not be built is null here and is treated like a failed call, leaving
    // session_path empty.
    if (DBusMessage* reply = call(request)) {
        // path points into the reply, so it is copied into session_path before the unref.
        const char* path = nullptr;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) && path)
            session_path = path;
        dbus_message_unref(reply);
    }
    if (!session_path.empty()) {
        // Subscribed before the state is read: a change in between is not lost.
        const std::string rule = "type='signal',sender='org.freedesktop.login1',path='" + session_path + "'";
        subscribe(rule + ",interface='org.freedesktop.login1.Session'");
        subscribe(rule + ",interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'");
        // The session's id for the messages' session number.
        DBusMessage* get = dbus_message_new_method_call(login1, session_path.c_str(), properties_interface, "Get");
        const char* interface = session_interface;
        const char* property = "Id";
        if (get) dbus_message_append_args(get, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                          DBUS_TYPE_INVALID);
        if (DBusMessage* reply = call(get)) {
            DBusMessageIter it, inner;
            if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
                dbus_message_iter_recurse(&it, &inner);
                if (dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_STRING) {
                    // Also points into the reply, so the number is taken from it before the unref
                    // below.
                    const char* id = "";
                    dbus_message_iter_get_basic(&inner, &id);
                    session_id = id_number(id);
                }
            }
            dbus_message_unref(reply);
        }
        // Sets the starting state that handle() compares later changes with. If the query fails,
        // active keeps the value it had.
        session_property_bool("Active", active);
    }
    return true;
}

// The descriptor to wait on before calling read(), or -1 without a connection. Messages already
// queued during open() do not make it readable, so read() is also needed once after open().
int logind_watch::fd() const
{
    int fd = -1;
    if (!connection || !dbus_connection_get_unix_fd(connection, &fd)) return -1;
    return fd;
}

bool logind_watch::read(const std::function<void(const login_event&)>& deliver)
{
    if (!connection) return false;
    // The timeout of 0 makes this take what has arrived without blocking.
    dbus_connection_read_write(connection, 0);
    // Signals that came along with the replies of the calls wait in the
    // connection's queue too.
    while (DBusMessage* m = dbus_connection_pop_message(connection)) {
        // handle() may itself make a blocking call. Signals that arrive meanwhile join the same
        // queue, and this loop picks them up before it ends.
        handle(m, deliver);
        dbus_message_unref(m);
    }
    // Tested after the queue is drained, so signals received before a disconnect are still
    // delivered.
    return dbus_connection_get_is_connected(connection);
}

void logind_watch::handle(DBusMessage* m, const std::function<void(const login_event&)>& deliver)
{
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) return;
    login_event event;
    event.session_id = session_id;
    if (dbus_message_is_signal(m, manager_interface, "PrepareForSleep")) {
        dbus_bool_t sleeping = false;
        // The signal carries true just before the machine sleeps and false after it wakes.
        if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID)) return;
        event.what = sleeping ? login_event::kind::suspend : login_event::kind::resume;
        deliver(event);
        return;
    }
    const char* path = dbus_message_get_path(m);
    // Everything from here on concerns one session, so signals from other objects are dropped, as
    // are all of them when no session was found.
    if (session_path.empty() || !path || session_path != path) return;
    if (dbus_message_is_signal(m, session_interface, "Lock") || dbus_message_is_signal(m, session_interface, "Unlock")) {
        event.what = dbus_message_is_signal(m, session_interface, "Lock") ? login_event::kind::lock
                                                                         : login_event::kind::unlock;
        deliver(event);
        return;
    }
    if (!dbus_message_is_signal(m, properties_interface, "PropertiesChanged")) return;
    // (interface, {name: value}, [invalidated names])
    DBusMessageIter it, entries, entry;
    const char* interface = "";
    if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return;
    dbus_message_iter_get_basic(&it, &interface);
    if (std::strcmp(interface, session_interface) != 0 || !dbus_message_iter_next(&it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return;
    // now starts as the known state, so a message that does not yield a value cannot look like a
    // change. seen records whether a value was actually obtained.
    bool now = active, seen = false;
    for (dbus_message_iter_recurse(&it, &entries); dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&entries)) {
        dbus_message_iter_recurse(&entries, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        const char* name = "";
        dbus_message_iter_get_basic(&entry, &name);
        // The entry iterator stands on the key; the step moves it to the variant. If that holds no
        // boolean, seen stays false and the invalidated names are tried.
        if (std::strcmp(name, "Active") == 0 && dbus_message_iter_next(&entry)) seen = variant_bool(entry, now);
    }
    if (!seen && dbus_message_iter_next(&it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        // Named as changed without its value: asked for.
        for (dbus_message_iter_recurse(&it, &entries); dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRING;
             dbus_message_iter_next(&entries)) {
            const char* name = "";
            dbus_message_iter_get_basic(&entries, &name);
            // The signal gives no value here, so the current one is fetched with a blocking call;
            // if that fails, nothing is delivered.
            if (std::strcmp(name, "Active") == 0) seen = session_property_bool("Active", now);
        }
    }
    // Only real transitions are delivered: with active already true, another "Active = true" ends
    // here.
    if (!seen || now == active) return;
    // Stored before deliver runs, so the state is already current if the callback leads back into
    // this object.
    active = now;
    event.what = now ? login_event::kind::connect : login_event::kind::disconnect;
    deliver(event);
}

}  // namespace gui::detail
