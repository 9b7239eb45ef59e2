// info_map.h: the named system-information texts (the clock's description
// under "hrtime" and the like) that reports list in name order.
#pragma once

#include <map>
#include <string>

namespace cl {

// Stores the text under the name, replacing an earlier one.
void set_system_info(const std::string& name, const std::u16string& text);
// The driver's name for the same store.
inline void set_info_value(const std::string& name, const std::u16string& text) { set_system_info(name, text); }
// The text of a name ("" when there is none).
std::u16string system_info(const std::string& name);
// Every text, in name order, copied under the map's lock.
std::map<std::string, std::u16string> system_info_all();

}  // namespace cl
