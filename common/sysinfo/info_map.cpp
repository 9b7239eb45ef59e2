// info_map.cpp: the map behind its own lock (a spin lock in the driver, as it
// is written from code that may run at DISPATCH_LEVEL).
#include "common/sysinfo/info_map.h"

#include "common/sync/mutex_auto.h"

namespace cl {
namespace {
struct info_map {
    lock_type lock{};
    std::map<std::string, std::u16string> texts;
};
info_map& the_map()
{
    static info_map m;
    return m;
}
}  // namespace

void set_system_info(const std::string& name, const std::u16string& text)
{
    info_map& m = the_map();
    mutex_auto g(&m.lock);
    m.texts[name] = text;
}

std::u16string system_info(const std::string& name)
{
    info_map& m = the_map();
    mutex_auto g(&m.lock);
    auto it = m.texts.find(name);
    return it == m.texts.end() ? std::u16string() : it->second;
}

std::map<std::string, std::u16string> system_info_all()
{
    info_map& m = the_map();
    mutex_auto g(&m.lock);
    return m.texts;
}

}  // namespace cl
