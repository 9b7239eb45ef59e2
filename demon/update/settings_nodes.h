// settings_nodes.h: the settings the maker's web service hands out in the
// versions document: the metadata-dump settings copied into global.ini and
// the traffic-shaping rule file settings.ini replaced when the service names
// another version.
#pragma once

#include "common/xml/xml_doc.h"
#include "demon/update/update_env.h"

namespace demon {

// Removes the "meta_dump_" keys of global.ini [all] (but the driver's own
// "meta_dump_last"), writes the element's settings when it is complete and
// not too new for this program, then writes global.ini back and reloads it.
void apply_meta_dump(const update_env& env, cl::xml_doc& doc);
// One "game" element into global.ini [meta_dump_game]; true, so that every
// element is visited.
bool apply_meta_dump_node(const update_env& env, cl::xml_node_ptr game);
// Replaces settings.ini by the service's file when the service names another
// version than the local file's [All] version, then has the driver reload.
void apply_settings_ini(const update_env& env, cl::xml_doc& doc);
// Writes the negation of the [update] flag (def when it is absent).
void toggle_update_flag(const update_env& env, std::u16string_view key, bool def);
// The update submenu's switch for apply_settings_ini (default on).
void toggle_update_settings_ini(const update_env& env);

}  // namespace demon
