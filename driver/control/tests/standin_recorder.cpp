// standin_recorder.cpp: the recording observer of the test binary, behind
// one lock because stand-ins are reached from several threads at once.
#include "driver/control/tests/standin_recorder.h"

#include <mutex>
#include <string_view>

#include "driver/control/standin_observer.h"

namespace {
// Each callback takes this lock before touching any of the three logs. The log accessors return
// plain references without it, so a test reads them once the calls it caused have ended.
std::mutex record_lock;

class recorder final : public standin_observer {
public:
    void called(standin_family family, std::string_view what) override
    {
        // Whatever is not the command road's family lands in the start and unload log. The text is
        // copied into a string, so the view need not outlive the call.
        std::lock_guard<std::mutex> g(record_lock);
        (family == standin_family::command_road ? command_standin_log() : driver_start_standin_log())
            .emplace_back(what);
    }
    void notified_all(int type, int value) override
    {
        std::lock_guard<std::mutex> g(record_lock);
        standin_log().notifications.emplace_back(type, value);
    }
    void post_notified() override
    {
        std::lock_guard<std::mutex> g(record_lock);
        ++standin_log().post_notifies;
    }
    void keeper_saved(stat_keeper* keeper) override
    {
        std::lock_guard<std::mutex> g(record_lock);
        standin_log().keeper_saves.push_back(keeper);
    }
    void budget_step(const char* step) override
    {
        std::lock_guard<std::mutex> g(record_lock);
        // Only the pointer is kept, so the step's text has to live as long as the log.
        standin_log().budget_steps.push_back(step);
    }
};

recorder the_recorder;

// Installed before any test runs.
const bool installed = [] {
    set_standin_observer(&the_recorder);
    return true;
}();
}  // namespace

standin_calls& standin_log()
{
    // Built on first use, so a call made during static initialisation already finds a log.
    static standin_calls log;
    return log;
}

std::vector<std::string>& command_standin_log()
{
    static std::vector<std::string> log;
    return log;
}

std::vector<std::string>& driver_start_standin_log()
{
    static std::vector<std::string> log;
    return log;
}

without_standin_recorder::without_standin_recorder()
{
    set_standin_observer(nullptr);
}

without_standin_recorder::~without_standin_recorder()
{
    // Puts the_recorder back, not whichever observer was set before, so with nested objects the
    // inner one ends the bare period.
    set_standin_observer(&the_recorder);
}
