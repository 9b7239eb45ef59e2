// desktop_notify.cpp: the notification server's client: a worker thread
// with a private connection to the session bus sends each toast's title,
// text and picture with Notify and turns the server's ActionInvoked and
// NotificationClosed signals into the toast's events.
#include "platform/toast/desktop_notify.h"

#include <dbus/dbus.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/display.h"
#include "platform/machine/path_map.h"
#include "platform/machine/text.h"
#include "platform/toast/toast.h"

namespace wrt::detail {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr int call_timeout_ms = 5000;
// Toasts waiting to be sent, and shown toasts whose click or closing is
// still awaited; past these the oldest go (a server may never close one).
constexpr size_t queue_limit = 16, open_limit = 64;

// What the server shows of a toast, and what a click hands back.
struct notification {
    std::string app_name, summary, body, image_uri, launch;
    std::shared_ptr<toast_notification> toast;
};

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (char(text[i] | 0x20) != prefix[i]) return false;
    return true;
}

// A file of the machine root as a file URI, its bytes outside the
// unreserved set and "/" percent-encoded.
std::string file_uri(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            uri += char(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

// The document's picture "file:///C:\..." as the URI of the file in the
// machine root; none when it names no file there.
std::string image_uri(const char* src)
{
    const std::string_view text(src);
    if (!starts_with_nocase(text, "file:///")) return {};
    std::u16string windows_path;
    for (unsigned char c : text.substr(8)) {
        if (c >= 0x80) return {};   // the product's own pictures have ASCII names
        windows_path += char16_t(c);
    }
    std::filesystem::path host;
    std::error_code e;
    if (!nt::success(machine::map_path(windows_path, host)) || !std::filesystem::is_regular_file(host, e)) return {};
    return file_uri(host.string());
}

// The document's launch argument, its first two texts and its picture.
bool read_document(std::u16string_view xml, notification& n)
{
    std::string utf8;
    if (!machine::to_utf8(xml, utf8)) return false;
    pugi::xml_document doc;
    if (!doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
    const pugi::xml_node toast = doc.child("toast");
    n.launch = toast.attribute("launch").value();
    int texts = 0;
    for (const pugi::xpath_node& t : toast.select_nodes(".//text")) {
        (texts == 0 ? n.summary : n.body) = t.node().child_value();
        if (++texts == 2) break;
    }
    if (const pugi::xml_node image = toast.select_node(".//image").node())
        n.image_uri = image_uri(image.attribute("src").value());
    return true;
}

// Servers that take markup in the body read "&", "<" and ">" as markup.
std::string markup_escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// libdbus takes strings as pointers to pointers.
void append_string(DBusMessageIter& it, const std::string& s)
{
    const char* p = s.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &p);
}

class desktop_client {
public:
    static desktop_client& get()
    {
        static desktop_client client;
        return client;
    }

    void show(notification n)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!worker.joinable()) worker = std::thread([this] { run(); });
        if (queue.size() >= queue_limit) {
            queue.pop_front();
            ++done;
        }
        queue.push_back(std::move(n));
        ++handed;
        wake.notify_one();
    }

    bool sync(int timeout_ms)
    {
        std::unique_lock<std::mutex> hold(lock);
        const uint64_t until = handed;
        return sent.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return done >= until; });
    }

    ~desktop_client()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
            wake.notify_one();
        }
        if (worker.joinable()) worker.join();
    }

private:
    struct shown {
        uint32_t id;
        std::string launch;
        std::shared_ptr<toast_notification> toast;
    };

    // Sends what was queued, then reads the bus; without a connection it
    // waits for the next toast.
    void run()
    {
        for (;;) {
            std::deque<notification> jobs;
            {
                std::unique_lock<std::mutex> hold(lock);
                if (!connection)
                    wake.wait(hold, [this] { return stopping || !queue.empty(); });
                if (stopping) break;
                jobs.swap(queue);
            }
            for (notification& n : jobs) {
                send(n);
                std::lock_guard<std::mutex> hold(lock);
                ++done;
                sent.notify_all();
            }
            if (!connection) continue;
            if (!dbus_connection_read_write(connection, 50)) {
                disconnect();
                continue;
            }
            while (DBusMessage* m = dbus_connection_pop_message(connection)) {
                handle_signal(m);
                dbus_message_unref(m);
            }
        }
        disconnect();
    }

    // The session bus named in the environment, connected again when the
    // name changed or the connection ended.
    bool connect()
    {
        const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string address = named ? named : "";
        if (connection && address == connected_address && dbus_connection_get_is_connected(connection)) return true;
        disconnect();
        if (address.empty()) return false;
        DBusError e;
        dbus_error_init(&e);
        connection = dbus_connection_open_private(address.c_str(), &e);
        if (connection) {
            dbus_connection_set_exit_on_disconnect(connection, false);
            if (dbus_bus_register(connection, &e))
                dbus_bus_add_match(connection, "type='signal',interface='org.freedesktop.Notifications'", &e);
        }
        const bool ok = connection && !dbus_error_is_set(&e);
        dbus_error_free(&e);
        if (!ok) {
            disconnect();
            return false;
        }
        connected_address = address;
        read_capabilities();
        return true;
    }

    void disconnect()
    {
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
        connected_address.clear();
        body_markup = false;
        open.clear();
    }

    void read_capabilities()
    {
        DBusMessage* call = dbus_message_new_method_call(service, object_path, service, "GetCapabilities");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, call_timeout_ms, nullptr);
        dbus_message_unref(call);
        if (!reply) return;
        DBusMessageIter it, items;
        if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
            for (dbus_message_iter_recurse(&it, &items); dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING;
                 dbus_message_iter_next(&items)) {
                const char* name = nullptr;
                dbus_message_iter_get_basic(&items, &name);
                body_markup = body_markup || std::string_view(name) == "body-markup";
            }
        }
        dbus_message_unref(reply);
    }

    void send(notification& n)
    {
        if (!connect()) return;
        DBusMessage* call = dbus_message_new_method_call(service, object_path, service, "Notify");
        DBusMessageIter it, actions, hints, entry, value;
        dbus_message_iter_init_append(call, &it);
        append_string(it, n.app_name);
        const dbus_uint32_t replaces = 0;
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces);
        append_string(it, "");   // no icon: the picture goes as a hint
        append_string(it, n.summary);
        append_string(it, body_markup ? markup_escaped(n.body) : n.body);
        // A click on the toast is the default action.
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &actions);
        append_string(actions, "default");
        append_string(actions, "");
        dbus_message_iter_close_container(&it, &actions);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &hints);
        if (!n.image_uri.empty()) {
            dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            append_string(entry, "image-path");
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &value);
            append_string(value, n.image_uri);
            dbus_message_iter_close_container(&entry, &value);
            dbus_message_iter_close_container(&hints, &entry);
        }
        dbus_message_iter_close_container(&it, &hints);
        const dbus_int32_t expire = -1;   // the server's own time
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expire);

        DBusError e;
        dbus_error_init(&e);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, call_timeout_ms, &e);
        dbus_message_unref(call);
        dbus_uint32_t id = 0;
        if (reply && dbus_message_get_args(reply, &e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
            if (open.size() >= open_limit) open.erase(open.begin());
            open.push_back({id, std::move(n.launch), std::move(n.toast)});
        } else if (!dbus_error_has_name(&e, DBUS_ERROR_SERVICE_UNKNOWN) &&
                   !dbus_error_has_name(&e, DBUS_ERROR_NAME_HAS_NO_OWNER) &&
                   !dbus_error_has_name(&e, DBUS_ERROR_DISCONNECTED)) {
            // A server is there and refused the toast, or gave no answer.
            n.toast->fail(com::e_fail);
        }
        if (reply) dbus_message_unref(reply);
        dbus_error_free(&e);
    }

    // A click ends the toast (a closing reported after it is not a
    // dismissal); a closing maps the server's reason to the dismissal's.
    void handle_signal(DBusMessage* m)
    {
        const bool invoked = dbus_message_is_signal(m, service, "ActionInvoked");
        const bool closed = dbus_message_is_signal(m, service, "NotificationClosed");
        if (!invoked && !closed) return;
        dbus_uint32_t id = 0, reason = 0;
        const char* key = nullptr;
        const bool read = invoked ? dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key,
                                                          DBUS_TYPE_INVALID)
                                  : dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_UINT32,
                                                          &reason, DBUS_TYPE_INVALID);
        if (!read) return;
        const auto at = std::find_if(open.begin(), open.end(), [id](const shown& s) { return s.id == id; });
        if (at == open.end()) return;
        const shown s = std::move(*at);
        open.erase(at);
        if (invoked) {
            s.toast->activate(machine_text(s.launch));
        } else {
            // 1 expired, 2 closed by the user, 3 closed by a call.
            s.toast->dismiss(reason == 1 ? toast_dismissal_timed_out
                             : reason == 2 ? toast_dismissal_user_canceled
                                           : toast_dismissal_application_hidden);
        }
    }

    static std::u16string machine_text(const std::string& utf8)
    {
        std::u16string out;
        machine::to_utf16(utf8, out);
        return out;
    }

    std::mutex lock;
    std::condition_variable wake, sent;
    std::deque<notification> queue;
    uint64_t handed = 0, done = 0;   // toasts handed over, and sent or dropped
    bool stopping = false;
    std::thread worker;
    // The worker's own.
    DBusConnection* connection = nullptr;
    std::string connected_address;
    bool body_markup = false;
    std::vector<shown> open;
};

}  // namespace

void desktop_show(std::u16string_view aumid, const std::shared_ptr<toast_notification>& toast)
{
    if (std::string_view(gui::display_backend_name()) != "x11") return;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return;
    notification n;
    if (!machine::to_utf8(aumid, n.app_name) || !read_document(toast->content().get_xml(), n)) return;
    n.toast = toast;
    desktop_client::get().show(std::move(n));
}

bool desktop_sync(int timeout_ms) { return desktop_client::get().sync(timeout_ms); }

}  // namespace wrt::detail
