// fake_notification_server.h: a notification server of the test's own on a
// private session bus (private_bus.h), which records what it is asked to
// show and sends the signals a desktop's server sends when a notification
// is clicked or closed.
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

#include "platform/host/tests/private_bus.h"

namespace toast_test {

using host_test::private_bus;

class fake_notification_server : public host_test::bus_service {
public:
    struct note {
        uint32_t id = 0;
        std::string app, summary, body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints;   // the string hints
    };

    // refuse: every Notify is answered with an error.
    fake_notification_server(const std::string& address, std::vector<std::string> capabilities, bool refuse = false)
        : bus_service(address, "org.freedesktop.Notifications"), capabilities(std::move(capabilities)), refuse(refuse)
    {
        start();
    }
    ~fake_notification_server() override { stop(); }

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
        send(m);
    }

    DBusMessage* answer(DBusMessage* m) override
    {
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
        return reply;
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
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<note> notes;
    uint32_t next_id = 1;
};

}  // namespace toast_test
