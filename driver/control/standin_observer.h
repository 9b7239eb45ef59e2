// standin_observer.h: how a test sees the calls that reach the stand-ins
// of code not built yet. The driver itself installs no observer, so the
// stand-ins keep nothing of what they were asked.
#pragma once

#include <string_view>

class stat_keeper;

// Which group of stand-ins a plain call came from.
enum class standin_family { command_road, driver_start };

// Called on whichever thread reached the stand-in, several at once: an
// observer does its own locking.
class standin_observer {
public:
    // A stand-in and its arguments as text ("routes_ioctl 1468").
    virtual void called(standin_family family, std::string_view what) = 0;
    // clients_notify_all, clients_post_notify, stat_keeper_save and the
    // budget session's steps ("stop", "start", "recheck").
    virtual void notified_all(int type, int value) = 0;
    virtual void post_notified() = 0;
    virtual void keeper_saved(stat_keeper* keeper) = 0;
    virtual void budget_step(const char* step) = 0;

protected:
    ~standin_observer() = default;   // owned by the test that installs it
};

// Null removes the observer. Whoever installs one keeps it alive until it
// is removed and no stand-in call is still running.
void set_standin_observer(standin_observer* observer);
standin_observer* current_standin_observer();
