// event.cpp: an event is a kernel event inside a handle-table object; named
// events of the process sit in one map by name while any handle holds them.
#include "platform/win32/sync/event.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/nt/dispatcher.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {
class event_object;

struct name_space {
    std::mutex lock;
    std::map<std::u16string, std::weak_ptr<event_object>> events;
};
name_space& names()
{
    static name_space n;
    return n;
}

class event_object final : public kernel_object {
public:
    event_object(bool manual_reset, bool initial_state, std::u16string name) : name(std::move(name))
    {
        nt::initialize_event(&ev, manual_reset ? nt::event_type::notification : nt::event_type::synchronization,
                             initial_state);
    }
    ~event_object() override
    {
        if (name.empty())
            return;
        name_space& n = names();
        std::lock_guard<std::mutex> g(n.lock);
        auto it = n.events.find(name);
        if (it != n.events.end() && it->second.expired())
            n.events.erase(it);
    }
    void* wait_object() noexcept override { return &ev; }
    nt::kevent* kernel_event() noexcept { return &ev; }

private:
    nt::kevent ev;
    std::u16string name;
};
}  // namespace

handle create_event(const security_attributes*, bool manual_reset, bool initial_state, const char16_t* name)
{
    if (!name || !*name) {
        handle h = insert_handle(std::make_shared<event_object>(manual_reset, initial_state, std::u16string()));
        if (h)
            set_last_error(error_success);
        return h;
    }
    name_space& n = names();
    std::shared_ptr<event_object> object;
    bool existed = false;
    {
        std::lock_guard<std::mutex> g(n.lock);
        auto& slot = n.events[name];
        object = slot.lock();
        existed = object != nullptr;
        if (!existed) {
            object = std::make_shared<event_object>(manual_reset, initial_state, name);
            slot = object;
        }
    }
    handle h = insert_handle(object);
    if (h)
        set_last_error(existed ? error_already_exists : error_success);
    return h;
}

handle open_event(uint32_t, bool, const char16_t* name)
{
    if (!name || !*name) {
        set_last_error(error_invalid_parameter);
        return nullptr;
    }
    std::shared_ptr<event_object> object;
    {
        name_space& n = names();
        std::lock_guard<std::mutex> g(n.lock);
        auto it = n.events.find(name);
        if (it != n.events.end())
            object = it->second.lock();
    }
    if (!object) {
        set_last_error(error_file_not_found);
        return nullptr;
    }
    return insert_handle(object);
}

bool set_event(handle h)
{
    auto e = reference_handle_as<event_object>(h);
    if (!e)
        return false;
    nt::set_event(e->kernel_event());
    return true;
}

bool reset_event(handle h)
{
    auto e = reference_handle_as<event_object>(h);
    if (!e)
        return false;
    nt::reset_event(e->kernel_event());
    return true;
}

}  // namespace win
