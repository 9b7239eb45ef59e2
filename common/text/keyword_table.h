// keyword_table.h: a two-way table between keyword names and numeric ids with
// a default id and name, and the table of high-resolution time sources.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace cl {

struct keyword_table {
    int32_t default_id = 0;
    std::u16string default_name;
    std::map<std::u16string, int32_t> names;   // case-sensitive, by UTF-16 units
    std::map<int32_t, std::u16string> ids;
};

// One entry of a keyword list; a list ends with an entry whose name is null.
struct keyword {
    const char16_t* name;
    int32_t id;
};

// Name to id and id to name, each inserted or overwritten: of several names
// with one id, the last one added names the id.
void keyword_table_add(keyword_table& table, const std::u16string& name, int32_t id);
void keyword_table_add_list(keyword_table& table, const keyword* list);
bool keyword_table_has_id(const keyword_table& table, int32_t id);
void keyword_table_set_default_name(keyword_table& table, const std::u16string& name);
// Look-ups answer a missing key with the default id or the default name.
int32_t keyword_table_id(const keyword_table& table, const std::u16string& name);
const std::u16string& keyword_table_name(const keyword_table& table, int32_t id);

// The time sources: "tsc" 1, "perfcnt" 2, "ticks" 3, "interrupt" 4, "tsc_raw"
// 5, "mmtime" 7; default 0 "unknown". Built on first use, never changed.
const keyword_table& hrtime_types();

}  // namespace cl
