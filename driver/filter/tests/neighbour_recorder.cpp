// neighbour_recorder.cpp: the recording observer of the test binary, behind
// one lock because stand-ins are reached from several threads at once.
#include "driver/filter/tests/neighbour_recorder.h"

#include <mutex>
#include <string_view>

#include "driver/filter/neighbour_observer.h"

namespace {
std::mutex record_lock;

class recorder final : public neighbour_observer {
public:
    void called(neighbour_family family, std::string_view what) override
    {
        std::lock_guard<std::mutex> g(record_lock);
        (family == neighbour_family::command_road ? command_neighbour_log() : driver_start_neighbour_log())
            .emplace_back(what);
    }
    void notified_all(int type, int value) override
    {
        std::lock_guard<std::mutex> g(record_lock);
        neighbour_log().notifications.emplace_back(type, value);
    }
    void post_notified() override
    {
        std::lock_guard<std::mutex> g(record_lock);
        ++neighbour_log().post_notifies;
    }
    void keeper_saved(stat_keeper* keeper) override
    {
        std::lock_guard<std::mutex> g(record_lock);
        neighbour_log().keeper_saves.push_back(keeper);
    }
    void budget_step(const char* step) override
    {
        std::lock_guard<std::mutex> g(record_lock);
        // Keeps the pointer, not the text, so the step name must outlive the log.
        neighbour_log().budget_steps.push_back(step);
    }
};

// Must stay above `installed`, whose initialiser publishes its address.
recorder the_recorder;

// Installed before any test runs.
const bool installed = [] {
    set_neighbour_observer(&the_recorder);
    return true;
}();
}  // namespace

neighbour_calls& neighbour_log()
{
    // Built on first use, so a call made during static initialisation finds a ready log.
    static neighbour_calls log;
    return log;
}

std::vector<std::string>& command_neighbour_log()
{
    static std::vector<std::string> log;
    return log;
}

std::vector<std::string>& driver_start_neighbour_log()
{
    static std::vector<std::string> log;
    return log;
}

without_neighbour_recorder::without_neighbour_recorder()
{
    set_neighbour_observer(nullptr);
}

without_neighbour_recorder::~without_neighbour_recorder()
{
    // Puts back the recorder itself, not the previous observer, so the inner of two nested guards
    // ends the silence for both.
    set_neighbour_observer(&the_recorder);
}
