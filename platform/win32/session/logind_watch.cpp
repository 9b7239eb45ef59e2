// logind_watch.cpp: the login manager's signals over a private connection to
// the system bus, through libdbus, read on the caller's thread.
#include "platform/win32/session/logind_watch.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace win {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* manager_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
constexpr const char* session_interface = "org.freedesktop.login1.Session";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char* sessions_folder = "/org/freedesktop/login1/session/";
// Limits each blocking wait in call, so one unanswered request can hold the caller of open or read
// for up to five seconds.
constexpr int call_timeout_ms = 5000;

// The number in a session id: "2" and "c2" both give 2; none gives 0.
uint32_t id_number(const char* id)
{
    // Digits are gathered wherever they stand and other characters skipped, so "c12" gives 12. The
    // 64-bit n leaves room for one step past the 32-bit range: once n reaches 0xFFFFFFFF no digit
    // is added, and the return clamps a larger value to 0xFFFFFFFF.
    uint64_t n = 0;
    for (const char* p = id; *p; ++p)
        if (*p >= '0' && *p <= '9' && n < 0xFFFFFFFFu) n = n * 10 + uint64_t(*p - '0');
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
}

// The id of a session from its object path's last label, in which the
// manager wrote each byte other than a letter or digit (and a leading
// digit) as '_' and two hexadecimal digits.
std::string path_id(const std::string& path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // label.
    const std::string label = path.substr(path.rfind('/') + 1);
    std::string id;
    for (size_t i = 0; i < label.size(); ++i) {
        // The label "_32" gives the single byte 3 * 16 + 2 = 50, the character '2', while "c2"
        // passes through unchanged. An underscore not followed by two hexadecimal digits is kept
        // as it stands.
        if (label[i] == '_' && i + 2 < label.size() && std::isxdigit(uint8_t(label[i + 1])) &&
            std::isxdigit(uint8_t(label[i + 2]))) {
            // Called just for characters that isxdigit accepted; the 0x20 bit folds 'A' to 'F'
            // onto lower case, so 'B' and 'b' both give 11.
            const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
            id += char(digit(label[i + 1]) * 16 + digit(label[i + 2]));
            i += 2;
        } else {
            id += label[i];
        }
    }
    return id;
}

// A variant's boolean; false when it holds none.
bool variant_bool(DBusMessageIter& variant, bool& out)
{
    DBusMessageIter inner;
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_VARIANT) return false;
    dbus_message_iter_recurse(&variant, &inner);
    if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_BOOLEAN) return false;
    // libdbus writes a dbus_bool_t, which is wider than a C++ bool, so the value is fetched into b
    // and then converted. The caller's out stays untouched on each false return.
    dbus_bool_t b = false;
    dbus_message_iter_get_basic(&inner, &b);
    out = b;
    return true;
}

}  // namespace

logind_watch::~logind_watch()
{
    if (!connection) return;
    // A private connection has to be closed explicitly before its last reference goes; dropping
    // the reference alone does not do it.
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// Sends a request and blocks for its answer. It takes over the request and releases it whatever
// the outcome, and it accepts null, so callers can pass the result of dbus_message_new_method_call
// unchecked. A timeout, an error reply or a lost bus all come back as null with the error's text
// dropped; a non-null reply is the caller's to unref. Signals that arrive during the wait stay
// queued for read.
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
    // The error argument is what makes dbus_bus_add_match wait for the answer; given null, it
    // would just queue the request and return.
    dbus_error_init(&error);
    dbus_bus_add_match(connection, rule.c_str(), &error);
    dbus_error_free(&error);
}

// Asks the manager for one property of the session at path and unpacks the variant in the reply.
// On false, out keeps its earlier value, so callers must test the result before storing it.
bool logind_watch::session_property_bool(const std::string& path, const char* name, bool& out)
{
    DBusMessage* request = dbus_message_new_method_call(login1, path.c_str(), properties_interface, "Get");
    if (!request) return false;
    const char* interface = session_interface;
    // libdbus takes strings by the address of the pointer, hence the local variable for the
    // interface name.
    dbus_message_append_args(request, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = call(request);
    if (!reply) return false;
    DBusMessageIter it;
    const bool ok = dbus_message_iter_init(reply, &it) && variant_bool(it, out);
    dbus_message_unref(reply);
    return ok;
}

// Connects, subscribes first and reads the present state second, so that a change during the
// reading still arrives as a signal. It fails only when there is no connection: if the session
// cannot be found or a property cannot be read, it still returns true and the matching state stays
// unset.
bool logind_watch::open(scope which)
{
    watched = which;
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    if (!connection) return false;
    // Connections from dbus_bus_get_private end the whole process when the bus drops them unless
    // this is turned off; read reports the loss instead.
    dbus_connection_set_exit_on_disconnect(connection, false);
    subscribe("type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
              "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'");
    if (which == scope::every_session) {
        for (const char* member : {"SessionNew", "SessionRemoved"})
            subscribe(std::string("type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
                                  "interface='org.freedesktop.login1.Manager',member='") +
                      member + "'");
        // No path is given because each session has its own object; handle sorts the signals by
        // their path afterwards.
        subscribe("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Session'");
        // The first argument of PropertiesChanged is the interface whose properties changed, so
        // arg0 lets the bus filter out changes to other interfaces.
        subscribe("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
                  "member='PropertiesChanged',arg0='org.freedesktop.login1.Session'");
        // The sessions there are now, each with whether it is active, so
        // that only a real change of one counts.
        std::vector<std::string> paths;
        if (DBusMessage* reply =
                call(dbus_message_new_method_call(login1, manager_path, manager_interface, "ListSessions"))) {
            // a(susso): id, user id, user name, seat, path
            DBusMessageIter it, rows, row;
            if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
                for (dbus_message_iter_recurse(&it, &rows); dbus_message_iter_get_arg_type(&rows) == DBUS_TYPE_STRUCT;
                     dbus_message_iter_next(&rows)) {
                    dbus_message_iter_recurse(&rows, &row);
                    // Four steps pass the id, user id, user name and seat, leaving the iterator on
                    // the path.
                    for (int field = 0; field < 4; ++field) dbus_message_iter_next(&row);
                    if (dbus_message_iter_get_arg_type(&row) != DBUS_TYPE_OBJECT_PATH) continue;
                    const char* path = "";
                    dbus_message_iter_get_basic(&row, &path);
                    // The string belongs to the reply, so it is copied before the reply is
                    // released.
                    paths.emplace_back(path);
                }
            }
            dbus_message_unref(reply);
        }
        for (const std::string& path : paths) {
            bool now = false;
            // A session whose state cannot be read gets no entry, and its first report then counts
            // as a change.
            if (session_property_bool(path, "Active", now)) active[path] = now;
        }
        return true;
    }

    // This process's session: the one the environment names, else the one
    // the manager finds for the process.
    const char* xdg = std::getenv("XDG_SESSION_ID");
    DBusMessage* request;
    // An empty variable is treated like an unset one. The process id is not tried when the manager
    // does not know the id named here.
    if (xdg && *xdg) {
        request = dbus_message_new_method_call(login1, manager_path, manager_interface, "GetSession");
        if (request) dbus_message_append_args(request, DBUS_TYPE_STRING, &xdg, DBUS_TYPE_INVALID);
    } else {
        request = dbus_message_new_method_call(login1, manager_path, manager_interface, "GetSessionByPID");
        const dbus_uint32_t pid = dbus_uint32_t(::getpid());
        if (request) dbus_message_append_args(request, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
    }
    // If this yields no path, session_path stays empty and handle passes on nothing but the sleep
    // events.
    if (DBusMessage* reply = call(request)) {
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
                    const char* id = "";
                    dbus_message_iter_get_basic(&inner, &id);
                    // handle puts this number in each event of the own session, sleep events
                    // included. For every_session it stays 0, so there a sleep event carries 0.
                    session_id = id_number(id);
                }
            }
            dbus_message_unref(reply);
        }
        bool now = true;
        if (session_property_bool(session_path, "Active", now)) active[session_path] = now;
    }
    return true;
}

// The descriptor remains the connection's property; callers wait on it but must not close it.
int logind_watch::fd() const
{
    int fd = -1;
    if (!connection || !dbus_connection_get_unix_fd(connection, &fd)) return -1;
    return fd;
}

// Takes in what has arrived without blocking, then handles queued messages until none is left.
// Signals queued during open have already left the socket, so the descriptor need not become
// readable for them; a call to read right after open delivers them. Events run through deliver on
// the calling thread, and those still queued when the bus goes are handed over before false is
// returned.
bool logind_watch::read(const std::function<void(const login_event&)>& deliver)
{
    if (!connection) return false;
    dbus_connection_read_write(connection, 0);
    // Signals that came along with the replies of the calls wait in the
    // connection's queue too.
    while (DBusMessage* m = dbus_connection_pop_message(connection)) {
        handle(m, deliver);
        dbus_message_unref(m);
    }
    return dbus_connection_get_is_connected(connection);
}

// Turns one message into at most one event. The sleep signal is tested first since it applies in
// both scopes, then the manager's session signals, and what remains must come from a watched
// session's path before its lock or property signals are looked at.
void logind_watch::handle(DBusMessage* m, const std::function<void(const login_event&)>& deliver)
{
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) return;
    login_event event;
    event.session_id = session_id;
    if (dbus_message_is_signal(m, manager_interface, "PrepareForSleep")) {
        dbus_bool_t sleeping = false;
        if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID)) return;
        // The manager sends true before the machine sleeps and false after it is back.
        event.what = sleeping ? login_event::kind::suspend : login_event::kind::resume;
        deliver(event);
        return;
    }
    if (watched == scope::every_session && (dbus_message_is_signal(m, manager_interface, "SessionNew") ||
                                            dbus_message_is_signal(m, manager_interface, "SessionRemoved"))) {
        const char* id = nullptr;
        const char* path = nullptr;
        if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &id, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID))
            return;
        event.session_id = id_number(id);
        event.what = dbus_message_is_signal(m, manager_interface, "SessionNew") ? login_event::kind::logon
                                                                                : login_event::kind::logoff;
        // Forgetting the state lets a later session under the same path start afresh. A new
        // session gets no entry at logon, so its first Active report produces an event whichever
        // value it has.
        if (event.what == login_event::kind::logoff) active.erase(path);
        deliver(event);
        return;
    }
    const char* signal_path = dbus_message_get_path(m);
    if (!signal_path) return;
    const std::string path = signal_path;
    if (watched == scope::own_session) {
        if (session_path.empty() || path != session_path) return;
    } else {
        // rfind with position 0 tests for the prefix alone. The label is decoded before its digits
        // are read: "_32" stands for session "2" and gives 2, whereas the raw label would give 32.
        if (path.rfind(sessions_folder, 0) != 0) return;
        event.session_id = id_number(path_id(path).c_str());
    }
    if (dbus_message_is_signal(m, session_interface, "Lock") || dbus_message_is_signal(m, session_interface, "Unlock")) {
        event.what = dbus_message_is_signal(m, session_interface, "Lock") ? login_event::kind::lock
                                                                         : login_event::kind::unlock;
        deliver(event);
        return;
    }
    if (dbus_message_is_signal(m, properties_interface, "PropertiesChanged")) active_changed(m, path, event, deliver);
}

// Finds the new Active value in the signal, or asks for it, and reports it only if it differs from
// the one stored for path. The event arrives by value with its session number already set; just
// its kind is filled in here.
void logind_watch::active_changed(DBusMessage* m, const std::string& path, login_event event,
                                  const std::function<void(const login_event&)>& deliver)
{
    // (interface, {name: value}, [invalidated names])
    DBusMessageIter it, entries, entry;
    const char* interface = "";
    if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return;
    dbus_message_iter_get_basic(&it, &interface);
    if (std::strcmp(interface, session_interface) != 0 || !dbus_message_iter_next(&it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return;
    bool now = false, seen = false;
    for (dbus_message_iter_recurse(&it, &entries); dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&entries)) {
        dbus_message_iter_recurse(&entries, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        const char* name = "";
        dbus_message_iter_get_basic(&entry, &name);
        // The step moves from the entry's key to its variant.
        if (std::strcmp(name, "Active") == 0 && dbus_message_iter_next(&entry)) seen = variant_bool(entry, now);
    }
    // Walking the entries moved a separate iterator, so this one still stands on the dictionary
    // and its next step reaches the list of names.
    if (!seen && dbus_message_iter_next(&it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        // Named as changed without its value: asked for.
        for (dbus_message_iter_recurse(&it, &entries); dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRING;
             dbus_message_iter_next(&entries)) {
            const char* name = "";
            dbus_message_iter_get_basic(&entries, &name);
            // This blocks for a reply and gives the value at the time of asking. Signals that
            // arrive meanwhile join the queue that read is still emptying.
            if (std::strcmp(name, "Active") == 0) seen = session_property_bool(path, "Active", now);
        }
    }
    if (!seen) return;
    auto last = active.find(path);
    // Drops repeats: if open stored true, a signal with true yields nothing and one with false
    // yields disconnect. This also covers a change that open both read and received as a signal.
    if (last != active.end() && last->second == now) return;
    active[path] = now;
    event.what = now ? login_event::kind::connect : login_event::kind::disconnect;
    deliver(event);
}

}  // namespace win
