// private_bus.h: a message bus of a test's own: a dbus-daemon that the test
// starts and ends, named in the environment as the session bus or as the
// system bus while it runs; and the frame of a service of the test's own
// on such a bus.
#pragma once

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/tests/piped_child.h"

namespace host_test {

class private_bus {
public:
    enum class kind { session, system };

    // The daemon's configuration goes into folder.
    explicit private_bus(const std::filesystem::path& folder, kind type = kind::session)
        : variable(type == kind::session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS")
    {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
        const std::filesystem::path config = folder / (type == kind::session ? "bus.conf" : "system-bus.conf");
        std::ofstream(config) << "<busconfig><type>" << (type == kind::session ? "session" : "system")
                              << "</type><listen>unix:tmpdir=/tmp</listen>"
                                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        daemon = std::make_unique<piped_child>(std::vector<std::string>{
            "/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"});
        while (daemon->output.find('\n') == std::string::npos && daemon->read_some(20000)) {}
        const size_t end = daemon->output.find('\n');
        if (end == std::string::npos) return;
        address = daemon->output.substr(0, end);
        setenv(variable, address.c_str(), 1);
    }
    ~private_bus() { unsetenv(variable); }

    std::string address;   // empty when no bus could be started

private:
    const char* variable;
    std::unique_ptr<piped_child> daemon;
};

// A service that owns a well-known name on a bus and answers its method
// calls on a thread of its own; the test's thread sends its signals. A
// service calls start at the end of its constructor and stop at the start
// of its destructor, so that no answer runs on a half-made or half-gone
// object.
class bus_service {
public:
    bus_service(const bus_service&) = delete;
    bus_service& operator=(const bus_service&) = delete;

    bool ready() const { return owns; }

protected:
    bus_service(const std::string& address, const char* name)
    {
        dbus_threads_init_default();
        connection = dbus_connection_open_private(address.c_str(), nullptr);
        if (!connection) return;
        dbus_connection_set_exit_on_disconnect(connection, false);
        owns = dbus_bus_register(connection, nullptr) &&
               dbus_bus_request_name(connection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
                   DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }
    virtual ~bus_service()
    {
        stop();
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }

    void start()
    {
        if (owns) worker = std::thread([this] { run(); });
    }
    void stop()
    {
        stopping = true;
        if (worker.joinable()) worker.join();
    }

    // The reply to a method call (an error reply for one not known).
    virtual DBusMessage* answer(DBusMessage* call) = 0;

    // Sends the message and lets go of it.
    void send(DBusMessage* m)
    {
        dbus_connection_send(connection, m, nullptr);
        dbus_connection_flush(connection);
        dbus_message_unref(m);
    }

    DBusConnection* connection = nullptr;

private:
    void run()
    {
        while (!stopping && dbus_connection_read_write(connection, 50)) {
            while (DBusMessage* m = dbus_connection_pop_message(connection)) {
                if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    if (DBusMessage* reply = answer(m)) send(reply);
                }
                dbus_message_unref(m);
            }
        }
    }

    bool owns = false;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

}  // namespace host_test
