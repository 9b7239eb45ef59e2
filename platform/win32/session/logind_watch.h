// logind_watch.h: the login manager on the system bus as a source of power
// and session events: the machine about to sleep or back from it, and a
// session (this process's, or for a service every one) locked, unlocked,
// made active or left, begun or ended.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct DBusConnection;
struct DBusMessage;

namespace win {

struct login_event {
    enum class kind { suspend, resume, lock, unlock, connect, disconnect, logon, logoff };
    kind what = kind::suspend;
    uint32_t session_id = 0;   // the number in the session's id ("c2" gives 2)
};

class logind_watch {
public:
    logind_watch() = default;
    logind_watch(const logind_watch&) = delete;
    logind_watch& operator=(const logind_watch&) = delete;
    ~logind_watch();

    enum class scope { own_session, every_session };

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS or the standard
    // socket) and subscribes to the manager's sleep signal and to session
    // signals: for own_session those of the session the manager knows for
    // this process (XDG_SESSION_ID, else by process id), for every_session
    // those of all sessions with their beginning and end. False without a
    // bus.
    bool open(scope which = scope::own_session);
    // The connection's descriptor, to wait on; -1 when not open.
    int fd() const;
    // Reads what the descriptor has and hands over each event; false once
    // the bus has gone.
    bool read(const std::function<void(const login_event&)>& deliver);

private:
    DBusMessage* call(DBusMessage* request);
    void subscribe(const std::string& rule);
    bool session_property_bool(const std::string& path, const char* name, bool& out);
    void handle(DBusMessage* m, const std::function<void(const login_event&)>& deliver);
    void active_changed(DBusMessage* m, const std::string& path, login_event event,
                        const std::function<void(const login_event&)>& deliver);

    DBusConnection* connection = nullptr;
    scope watched = scope::own_session;
    std::string session_path;   // own_session: the session watched
    uint32_t session_id = 0;
    // Each session's Active property as last seen; a session not yet seen
    // counts as changed by its first report.
    std::map<std::string, bool> active;
};

}  // namespace win
