// io.cpp: device objects, symbolic links and request completion.
#include "platform/nt/io.h"

#include <algorithm>
#include <map>

#include "platform/machine/text.h"
#include "platform/nt/debug.h"

namespace nt {
namespace {
constexpr uint32_t multiple_irp_complete_requests = 0x44;

struct device_registry {
    // Guards the list, the links and the watch. It is not recursive, so watches are called only
    // after it is released.
    std::mutex lock;
    std::vector<device_object*> devices;
    std::map<std::u16string, std::u16string> links;   // folded link name -> device name
    link_watch watch;
};
device_registry& registry()
{
    // Never deleted, so code that still runs while static objects are destroyed at exit finds a
    // valid registry.
    static device_registry* r = new device_registry;   // lives until exit
    return *r;
}

// The part after a known prefix, or the whole text.
std::u16string_view strip(std::u16string_view name, std::initializer_list<std::u16string_view> prefixes)
{
    for (std::u16string_view p : prefixes)
        if (name.size() > p.size() && machine::names_equal(name.substr(0, p.size()), p))
            return name.substr(p.size());
    return name;
}

std::u16string link_key(std::u16string_view link)
{
    return machine::fold_name(link_user_name(link));
}

// The caller holds r.lock. Devices without a name never match, not even an empty name.
device_object* find_locked(device_registry& r, std::u16string_view name)
{
    for (device_object* d : r.devices)
        if (!d->name.empty() && machine::names_equal(d->name, name))
            return d;
    return nullptr;
}
}  // namespace

void complete_request(irp* request, status result, uint64_t information)
{
    std::function<void(irp*)> done;
    {
        std::lock_guard<std::mutex> g(request->lock);
        if (request->completed)
            bug_check(multiple_irp_complete_requests, reinterpret_cast<uintptr_t>(request), 0, 0, 0);
        request->completed = true;
        request->result = result;
        request->information = information;
        // Moved out under the lock but called after it, so the handler may lock the request again
        // or free it: nothing here touches the request once the handler has started.
        done = std::move(request->on_complete);
    }
    if (done)
        done(request);
}

status create_device(std::u16string_view name, device_object** device)
{
    device_registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // Only named devices can collide; any number may be created without a name.
    if (!name.empty() && find_locked(r, name))
        return status::object_name_collision;
    auto* d = new device_object;
    d->name = std::u16string(name);
    r.devices.push_back(d);
    *device = d;
    return status::success;
}

void delete_device(device_object* device)
{
    device_registry& r = registry();
    {
        std::lock_guard<std::mutex> g(r.lock);
        // Taken off the list before the delete, so no later lookup returns the freed device. Links
        // to its name stay and resolve to null until a device of that name exists again.
        r.devices.erase(std::remove(r.devices.begin(), r.devices.end(), device), r.devices.end());
    }
    delete device;
}

std::u16string link_user_name(std::u16string_view link)
{
    return std::u16string(strip(link, {u"\\DosDevices\\", u"\\??\\", u"\\GLOBAL??\\", u"\\\\.\\"}));
}

status create_symbolic_link(std::u16string_view link, std::u16string_view target)
{
    device_registry& r = registry();
    link_watch watch;
    {
        std::lock_guard<std::mutex> g(r.lock);
        std::u16string key = link_key(link);
        if (key.empty())
            return status::object_name_invalid;
        if (r.links.count(key))
            return status::object_name_collision;
        r.links[key] = std::u16string(target);
        // The target need not exist yet: the link is stored by name and resolved at each lookup.
        // Only a device present now lists the link as its own.
        if (device_object* d = find_locked(r, target))
            d->links.emplace_back(link);
        watch = r.watch;
    }
    if (watch)
        watch(link_user_name(link), true);
    return status::success;
}

status delete_symbolic_link(std::u16string_view link)
{
    device_registry& r = registry();
    link_watch watch;
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.links.find(link_key(link));
        if (it == r.links.end())
            return status::object_name_not_found;
        // Compared by key, since the device keeps the link as it was spelled at creation. This
        // must come before the erase below, which invalidates the iterator.
        if (device_object* d = find_locked(r, it->second))
            std::erase_if(d->links, [&](const std::u16string& l) { return link_key(l) == it->first; });
        r.links.erase(it);
        watch = r.watch;
    }
    if (watch)
        watch(link_user_name(link), false);
    return status::success;
}

device_object* find_device_by_user_name(std::u16string_view user_name)
{
    device_registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.links.find(link_key(user_name));
    // Null both for an unknown link and for one whose device is gone.
    return it == r.links.end() ? nullptr : find_locked(r, it->second);
}

void set_link_watch(link_watch watch)
{
    device_registry& r = registry();
    std::vector<std::u16string> existing;
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.watch = watch;
        // Copied under the lock so that the new watch can be told of earlier links without it;
        // they are reported by their folded keys.
        for (auto& [key, target] : r.links)
            existing.push_back(key);
    }
    if (watch)
        for (auto& name : existing)
            watch(name, true);
}

}  // namespace nt
