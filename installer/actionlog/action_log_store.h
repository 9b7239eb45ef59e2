// action_log_store.h: the action log's side lists and its saved form in
// the registry: one REG_MULTI_SZ value "IA%04u" per record (kind, then its
// arguments) under the product's key + "\Installer" of HKLM.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "demon/actionlog/action_log.h"
#include "demon/system/system_queries.h"

namespace setup {

using demon::action_log;
using demon::action_record;

// "Software\Tumo\<name>\<major>.<minor>" (1310 gives 13.10): the tray
// program's, shared.
using demon::product_registry_key;

void action_log_add_ask_on_delete(action_log& log, std::u16string_view path);
// The path equals an entry of ask_on_delete as a whole, without regard to case.
bool action_log_needs_confirm(const action_log& log, std::u16string_view path);
void action_log_backup_list(const action_log& log, std::deque<std::u16string>& out);
void action_log_confirm_files(const action_log& log, std::deque<std::u16string>& out);
void action_log_unremoved_dirs(const action_log& log, std::deque<std::u16string>& out);
void action_log_unremoved(const action_log& log, std::deque<std::u16string>& out);

// Appends a kind-5 record of the key itself, then writes every record from
// the first free number on. A value that cannot be written keeps its number
// for the next record, so the saved numbers have no gap; the result is then
// false.
bool action_log_save(action_log& log, std::u16string_view key_path);
// One record saved under the key at once, after those saved there, for a
// change that lasts only while a step runs and that the step takes back
// itself: a setup ended meanwhile leaves the record for the undo of the
// uninstallation or of the next run. The record's value name, empty when it
// could not be written.
std::u16string action_log_save_record(std::u16string_view key_path, const action_record& record);
// Takes such a record out again once the step took its change back.
void action_log_remove_saved_record(std::u16string_view key_path, std::u16string_view value_name);
// Replaces the records by those saved under the key, up to the first
// missing number.
bool action_log_load(action_log& log, std::u16string_view key_path);

}  // namespace setup
