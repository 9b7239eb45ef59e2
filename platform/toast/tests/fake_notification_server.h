// fake_notification_server.h: a private session bus (a dbus-daemon the test
// starts and ends) and a notification server of the test's own on it,
// which records what it is asked to show and sends the signals a desktop's
// server sends when a notification is clicked or closed.
#pragma once

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/tests/piped_child.h"

namespace toast_test {

// A dbus-daemon on an abstract socket, named in DBUS_SESSION_BUS_ADDRESS
// while it runs; ended (and the name removed) with the object.
class private_bus {
public:
    explicit private_bus(const std::filesystem::path& folder)
    {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
        const std::filesystem::path config = folder / "bus.conf";
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        daemon = std::make_unique<host_test::piped_child>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"});
        while (daemon->output.find('\n') == std::string::npos && daemon->read_some(20000)) {}
        const size_t end = daemon->output.find('\n');
        if (end == std::string::npos) return;
        address = daemon->output.substr(0, end);
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~private_bus() { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    std::string address;   // empty when no bus could be started

private:
    std::unique_ptr<host_test::piped_child> daemon;
};

class fake_notification_server {
public:
    struct note {
        uint32_t id = 0;
        std::string app, summary, body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints;   // the string hints
    };

    // refuse: every Notify is answered with an error.
    fake_notification_server(const std::string& address, std::vector<std::string> capabilities, bool refuse = false)
        : capabilities(std::move(capabilities)), refuse(refuse)
    {
        dbus_threads_init_default();
        connection = dbus_connection_open_private(address.c_str(), nullptr);
        if (!connection) return;
        dbus_connection_set_exit_on_disconnect(connection, false);
        if (!dbus_bus_register(connection, nullptr) ||
            dbus_bus_request_name(connection, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            return;
        owns = true;
        worker = std::thread([this] { run(); });
    }
    ~fake_notification_server()
    {
        stopping = true;
        if (worker.joinable()) worker.join();
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }

    bool ready() const { return owns; }

    // The count-th notification asked for (from 1), once it came (at most
    // 20 s).
    std::optional<note> wait_note(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!arrived.wait_for(hold, std::chrono::seconds(20), [&] { return notes.size() >= count; })) return {};
        return notes[count - 1];
    }
    size_t note_count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return notes.size();
    }

    // The signals of a click on a notification and of its closing.
    void invoke(uint32_t id, const std::string& key)
    {
        const char* k = key.c_str();
        signal("ActionInvoked", DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &k, DBUS_TYPE_INVALID);
    }
    void closed(uint32_t id, uint32_t reason)
    {
        signal("NotificationClosed", DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32, &reason, DBUS_TYPE_INVALID);
    }

private:
    template <class... A>
    void signal(const char* name, A... args)
    {
        DBusMessage* m = dbus_message_new_signal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", name);
        dbus_message_append_args(m, args...);
        dbus_connection_send(connection, m, nullptr);
        dbus_connection_flush(connection);
        dbus_message_unref(m);
    }

    void run()
    {
        while (!stopping && dbus_connection_read_write(connection, 50)) {
            while (DBusMessage* m = dbus_connection_pop_message(connection)) {
                answer(m);
                dbus_message_unref(m);
            }
        }
    }

    void answer(DBusMessage* m)
    {
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "GetCapabilities")) {
            reply = dbus_message_new_method_return(m);
            DBusMessageIter it, items;
            dbus_message_iter_init_append(reply, &it);
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &items);
            for (const std::string& c : capabilities) {
                const char* p = c.c_str();
                dbus_message_iter_append_basic(&items, DBUS_TYPE_STRING, &p);
            }
            dbus_message_iter_close_container(&it, &items);
        } else if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) {
            if (refuse) {
                reply = dbus_message_new_error(m, "org.freedesktop.Notifications.Error.Refused", "refused");
            } else {
                note n = read_note(m);
                n.id = next_id++;
                const dbus_uint32_t id = n.id;
                reply = dbus_message_new_method_return(m);
                dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
                std::lock_guard<std::mutex> hold(lock);
                notes.push_back(std::move(n));
                arrived.notify_all();
            }
        } else {
            reply = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "unknown");
        }
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
    }

    static std::string next_string(DBusMessageIter& it)
    {
        const char* s = "";
        if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&it, &s);
        dbus_message_iter_next(&it);
        return s;
    }

    // app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout.
    static note read_note(DBusMessage* m)
    {
        note n;
        DBusMessageIter it, inner, entry, value;
        if (!dbus_message_iter_init(m, &it)) return n;
        n.app = next_string(it);
        dbus_message_iter_next(&it);   // replaces_id
        dbus_message_iter_next(&it);   // app_icon
        n.summary = next_string(it);
        n.body = next_string(it);
        if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
            for (dbus_message_iter_recurse(&it, &inner); dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_STRING;)
                n.actions.push_back(next_string(inner));
        }
        dbus_message_iter_next(&it);
        if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
            for (dbus_message_iter_recurse(&it, &inner); dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_DICT_ENTRY;
                 dbus_message_iter_next(&inner)) {
                dbus_message_iter_recurse(&inner, &entry);
                const std::string key = next_string(entry);
                dbus_message_iter_recurse(&entry, &value);
                if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) n.hints[key] = next_string(value);
            }
        }
        return n;
    }

    std::vector<std::string> capabilities;
    bool refuse;
    DBusConnection* connection = nullptr;
    bool owns = false;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<note> notes;
    uint32_t next_id = 1;
};

}  // namespace toast_test
