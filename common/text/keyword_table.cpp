// keyword_table.cpp: keyword table operations and the time-source table.
#include "common/text/keyword_table.h"

namespace cl {

// Fills two maps, one keyed by name and one by id, so that a keyword can be looked up in either
// direction. Additions write both maps by assignment, while look-ups go through find, which
// inserts nothing, and fall back to the table's default. The time-source table is filled through
// these same calls and then handed out as const.
void keyword_table_add(keyword_table& table, const std::u16string& name, int32_t id)
{
    table.names[name] = id;
    table.ids[id] = name;
}

void keyword_table_add_list(keyword_table& table, const keyword* list)
{
    for (; list && list->name; ++list) keyword_table_add(table, list->name, list->id);
}

bool keyword_table_has_id(const keyword_table& table, int32_t id)
{
    return table.ids.count(id) != 0;
}

void keyword_table_set_default_name(keyword_table& table, const std::u16string& name)
{
    table.default_name = name;
}

int32_t keyword_table_id(const keyword_table& table, const std::u16string& name)
{
    const auto it = table.names.find(name);
    return it != table.names.end() ? it->second : table.default_id;
}

// The result refers into the table itself, so it must not outlive the table or a change to that
// entry.
const std::u16string& keyword_table_name(const keyword_table& table, int32_t id)
{
    const auto it = table.ids.find(id);
    return it != table.ids.end() ? it->second : table.default_name;
}

const keyword_table& hrtime_types()
{
    // The lambda runs once, on the first call; C++ makes other threads wait until the table is
    // complete.
    static const keyword_table table = [] {
        static constexpr keyword list[] = {
            {u"tsc", 1}, {u"perfcnt", 2}, {u"ticks", 3}, {u"interrupt", 4},
            {u"tsc_raw", 5}, {u"mmtime", 7}, {nullptr, 0},
        };
        keyword_table t;
        t.default_id = 0;
        keyword_table_set_default_name(t, u"unknown");
        keyword_table_add_list(t, list);
        return t;
    }();
    return table;
}

}  // namespace cl
