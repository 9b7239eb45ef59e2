// logind_watch.h: the login manager on the system bus as a source of power
// and session events: the machine about to sleep or back from it, and this
// process's session locked, unlocked, made active or left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct DBusConnection;
struct DBusMessage;

namespace gui::detail {

struct login_event {
    enum class kind { suspend, resume, lock, unlock, connect, disconnect };
    kind what = kind::suspend;
    uint32_t session_id = 0;   // the number in the session's id ("c2" gives 2)
};

class logind_watch {
public:
    logind_watch() = default;
    logind_watch(const logind_watch&) = delete;
    logind_watch& operator=(const logind_watch&) = delete;
    ~logind_watch();

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS or the standard
    // socket) and subscribes to the manager's sleep signal and, when the
    // manager knows this process's session (XDG_SESSION_ID, else by
    // process id), to that session's signals. False without a bus.
    bool open();
    // The connection's descriptor, to wait on; -1 when not open.
    int fd() const;
    // Reads what the descriptor has and hands over each event; false once
    // the bus has gone.
    bool read(const std::function<void(const login_event&)>& deliver);

private:
    DBusMessage* call(DBusMessage* request);
    void subscribe(const std::string& rule);
    bool session_property_bool(const char* name, bool& out);
    void handle(DBusMessage* m, const std::function<void(const login_event&)>& deliver);

    DBusConnection* connection = nullptr;
    std::string session_path;
    uint32_t session_id = 0;
    bool active = true;   // the session's Active property as last seen
};

}  // namespace gui::detail
