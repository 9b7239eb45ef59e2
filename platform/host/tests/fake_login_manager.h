// fake_login_manager.h: a login manager of the test's own on a private
// system bus: it owns the manager's name, answers the session lookups and
// property reads and the session list a client asks for, and sends the
// manager's and one session's signals when the test asks; and a suite's bus
// with that manager on it.
#pragma once

#include <dbus/dbus.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/host/tests/private_bus.h"

namespace host_test {

class fake_login_manager : public host_test::bus_service {
public:
    fake_login_manager(const std::string& address, std::string session_id)
        : bus_service(address, "org.freedesktop.login1"), id(std::move(session_id)),
          path("/org/freedesktop/login1/session/" + id)
    {
        start();
    }
    ~fake_login_manager() override { stop(); }

    void prepare_for_sleep(bool sleeping)
    {
        const dbus_bool_t b = sleeping;
        DBusMessage* m =
            dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
        dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
        send(m);
    }
    // A session begins or ends: the manager's SessionNew or SessionRemoved.
    void session_signal(const char* member, const std::string& session)
    {
        const std::string object = "/org/freedesktop/login1/session/" + session;
        const char* id_text = session.c_str();
        const char* object_text = object.c_str();
        DBusMessage* m = dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", member);
        dbus_message_append_args(m, DBUS_TYPE_STRING, &id_text, DBUS_TYPE_OBJECT_PATH, &object_text,
                                 DBUS_TYPE_INVALID);
        send(m);
    }
    // Waits until a client has called the method (at most 20 s).
    bool wait_for_call(const std::string& member)
    {
        std::unique_lock<std::mutex> hold(state_lock);
        return called.wait_for(hold, std::chrono::seconds(20), [&] { return calls.count(member) != 0; });
    }

    void lock() { send(dbus_message_new_signal(path.c_str(), "org.freedesktop.login1.Session", "Lock")); }
    void unlock() { send(dbus_message_new_signal(path.c_str(), "org.freedesktop.login1.Session", "Unlock")); }
    // The session's Active property changes; the signal carries the value,
    // or (invalidated) only its name, so that the client asks for it.
    void set_active(bool on, bool invalidated = false)
    {
        {
            std::lock_guard<std::mutex> hold(state_lock);
            active = on;
        }
        DBusMessage* m = dbus_message_new_signal(path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
        DBusMessageIter it, changed, entry, value, names;
        dbus_message_iter_init_append(m, &it);
        const char* interface = "org.freedesktop.login1.Session";
        const char* name = "Active";
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &interface);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &changed);
        if (!invalidated) {
            const dbus_bool_t b = on;
            dbus_message_iter_open_container(&changed, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &value);
            dbus_message_iter_append_basic(&value, DBUS_TYPE_BOOLEAN, &b);
            dbus_message_iter_close_container(&entry, &value);
            dbus_message_iter_close_container(&changed, &entry);
        }
        dbus_message_iter_close_container(&it, &changed);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &names);
        if (invalidated) dbus_message_iter_append_basic(&names, DBUS_TYPE_STRING, &name);
        dbus_message_iter_close_container(&it, &names);
        send(m);
    }

private:
    DBusMessage* answer(DBusMessage* m) override
    {
        DBusMessage* reply = nullptr;
        const char* object = path.c_str();
        if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSession") ||
            dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSessionByPID")) {
            reply = dbus_message_new_method_return(m);
            dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &object, DBUS_TYPE_INVALID);
        } else if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "ListSessions")) {
            // The one session: id, user id, user name, seat, path.
            reply = dbus_message_new_method_return(m);
            DBusMessageIter it, rows, row;
            const char* id_text = id.c_str();
            const char* user = "user";
            const char* seat = "seat0";
            const dbus_uint32_t uid = 1000;
            dbus_message_iter_init_append(reply, &it);
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(susso)", &rows);
            dbus_message_iter_open_container(&rows, DBUS_TYPE_STRUCT, nullptr, &row);
            dbus_message_iter_append_basic(&row, DBUS_TYPE_STRING, &id_text);
            dbus_message_iter_append_basic(&row, DBUS_TYPE_UINT32, &uid);
            dbus_message_iter_append_basic(&row, DBUS_TYPE_STRING, &user);
            dbus_message_iter_append_basic(&row, DBUS_TYPE_STRING, &seat);
            dbus_message_iter_append_basic(&row, DBUS_TYPE_OBJECT_PATH, &object);
            dbus_message_iter_close_container(&rows, &row);
            dbus_message_iter_close_container(&it, &rows);
        } else if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") &&
                   path == dbus_message_get_path(m)) {
            const char *interface = "", *name = "";
            dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
            reply = dbus_message_new_method_return(m);
            DBusMessageIter it, value;
            dbus_message_iter_init_append(reply, &it);
            if (std::strcmp(name, "Id") == 0) {
                const char* text = id.c_str();
                dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "s", &value);
                dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &text);
            } else {
                dbus_bool_t b;
                {
                    std::lock_guard<std::mutex> hold(state_lock);
                    b = active;
                }
                dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &value);
                dbus_message_iter_append_basic(&value, DBUS_TYPE_BOOLEAN, &b);
            }
            dbus_message_iter_close_container(&it, &value);
        } else {
            reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "unknown");
        }
        // Noted once the answer is made: a change the test makes after its
        // wait is not in it.
        {
            std::lock_guard<std::mutex> hold(state_lock);
            calls.insert(dbus_message_get_member(m));
        }
        called.notify_all();
        return reply;
    }

    const std::string id, path;
    std::mutex state_lock;
    std::condition_variable called;
    std::set<std::string> calls;   // the methods clients called
    bool active = true;
};

// A private system bus with a login manager on it whose session is this
// process's: the bus in DBUS_SYSTEM_BUS_ADDRESS and the session in
// XDG_SESSION_ID while it lives. Made before the process's first window,
// so that the window system's connection goes there.
class login_bus {
public:
    explicit login_bus(const std::string& session_id)
    {
        char made[] = "/tmp/kv-login-bus-XXXXXX";
        if (!mkdtemp(made)) return;
        folder = made;
        bus = std::make_unique<host_test::private_bus>(folder, host_test::private_bus::kind::system);
        if (bus->address.empty()) return;
        manager = std::make_unique<fake_login_manager>(bus->address, session_id);
        setenv("XDG_SESSION_ID", session_id.c_str(), 1);
    }
    ~login_bus()
    {
        manager.reset();
        bus.reset();
        if (!folder.empty()) std::filesystem::remove_all(folder);
        unsetenv("XDG_SESSION_ID");
    }

    // Null when no bus could be started (no dbus-daemon).
    fake_login_manager* login() const { return manager.get(); }

private:
    std::filesystem::path folder;
    std::unique_ptr<host_test::private_bus> bus;
    std::unique_ptr<fake_login_manager> manager;
};

}  // namespace host_test
