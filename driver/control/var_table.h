// var_table.h: variable tables (the global one of "gset", one per port for
// "set"): names mapped to the handlers that own nothing but themselves; and
// the set/gset command that lists, shows, assigns and saves variables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "driver/control/var_handlers.h"

namespace cl {
class tracer;
}
class stat_keeper;

// Names compare as plain UTF-16 code units, so listings come out in that
// order. No lock: a port's table is used on the port's serializer, the
// global one by commands, the settings loader, start-up and unload.
class var_table {
public:
    using entries = std::map<std::u16string, std::unique_ptr<var_type_handler_base>, std::less<>>;
    entries map;
};

// Stores the handler under the name (destroying one already there), then,
// when it is available, loads the variable's stored or default value. A null
// handler (allocation failed) registers nothing.
void var_table_insert(var_table& table, const char16_t* name, std::unique_ptr<var_type_handler_base> handler);
// Destroys the name's handler; nothing when absent.
void var_table_remove(var_table& table, std::u16string_view name);
void var_table_clear(var_table& table);
// The handler's save when the name is there and available, else false.
bool var_table_save(var_table& table, std::u16string_view name);
// The handler of an available variable, or null.
var_type_handler_base* var_table_find(var_table& table, std::u16string_view name);

// "name = value\n", or "unknown variable '%?'\n".
void var_show(var_table& table, std::u16string_view name, cl::tracer* reply, uint32_t flags);
// Every available variable that is listed (all with var_flag_hidden, the
// unlisted ones with " *= "), in name order, in one write.
void var_list(var_table& table, cl::tracer* reply, uint32_t flags);
// Parses the value at the cursor into the variable and answers with its new
// value, its help ("-?" or "/?") or "bad value.\n"; false when the name is
// unknown or the value was refused.
bool var_assign(var_table& table, std::u16string_view name, const char16_t*& cursor, cl::tracer* reply,
                uint32_t flags);
// "gset" (keeper null: the global table, where "-save" saves) and "set"
// (the port's table and line parameters, which are saved after every set
// that did not fail). args is the NUL-terminated text after the command word.
void var_set_command(const char16_t* args, cl::tracer* reply, var_table& table, stat_keeper* keeper);
