// action_log_store.cpp: the action log's side lists, and its save to and
// load from the registry.
#include "installer/actionlog/action_log_store.h"

#include <vector>

#include "common/errtext/error_text.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/compare.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "installer/tasks/setup_registry.h"
#include "installer/tasks/system_texts.h"
#include "platform/win32/file/error_map.h"

namespace setup {
namespace {

// Answers questions about the action log's side lists in memory and moves its records to and from
// numbered registry values. Saving continues after the highest number found, while loading counts
// up from 1 and stops at the first value it cannot read, so both depend on numbering without gaps.
// A single record can also be saved ahead of the full log; the name returned for it is what the
// caller later passes to have it removed. Failures of the full save and of the load leave their
// status in the log's last_error.
bool same_path(std::u16string_view a, std::u16string_view b)
{
    return cl::wcsnicmp_len(a.data(), a.size(), b.data(), b.size()) == 0;
}

// The largest number after "IA" among the key's six-character value names;
// 0 without one. Names of eight characters or more, and other enumeration
// errors, skip their index.
uint32_t highest_record_number(cl::winreg_key& key)
{
    uint32_t highest = 0;
    for (uint32_t index = 0;; ++index) {
        char16_t name[8] = {};
        // Set anew on each pass because the call overwrites it with the length found. The 8
        // includes the terminating null, so names of up to seven characters fit.
        uint32_t length = 8;
        const win::lstatus st =
            win::reg_enum_value_w(key.hkey, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (st == int32_t(win::error_no_more_items)) break;
        if (st != 0) continue;
        // The name as the ANSI code page gives it, which is what is counted.
        const std::string narrow = cl::to_multibyte_n(cl::cp_acp, name, length);
        if (narrow.size() != 6) continue;
        uint32_t n = 0;
        // Skips the two letters and stops at the first other character: "IA0012" gives 12,
        // "IA07ab" gives 7. At most four digits remain, so n cannot overflow.
        for (size_t i = 2; i < narrow.size() && narrow[i] >= '0' && narrow[i] <= '9'; ++i)
            n = n * 10 + uint32_t(narrow[i] - '0');
        if (n > highest) highest = n;
    }
    return highest;
}

std::u16string record_value_name(uint32_t number)
{
    // The zero padding gives the six characters highest_record_number looks for: 7 becomes
    // "IA0007".
    return cl::format(u"IA%04u", number);
}

}  // namespace

void action_log_add_ask_on_delete(action_log& log, std::u16string_view path)
{
    // Duplicates are not filtered out; they do not change the answer of action_log_needs_confirm,
    // which stops at the first match.
    log.ask_on_delete.emplace_back(path);
}

bool action_log_needs_confirm(const action_log& log, std::u16string_view path)
{
    for (const std::u16string& entry : log.ask_on_delete)
        if (same_path(entry, path)) return true;
    return false;
}

// This and the next three replace what out held with a copy, so later changes to the log do not
// reach the caller's list.
void action_log_backup_list(const action_log& log, std::deque<std::u16string>& out) { out = log.backup_files; }
void action_log_confirm_files(const action_log& log, std::deque<std::u16string>& out) { out = log.confirm_files; }
void action_log_unremoved_dirs(const action_log& log, std::deque<std::u16string>& out) { out = log.unremoved_dirs; }
void action_log_unremoved(const action_log& log, std::deque<std::u16string>& out) { out = log.unremoved_files; }

bool action_log_save(action_log& log, std::u16string_view key_path)
{
    const std::u16string key_text(key_path);
    cl::trace_format(&cl::msg_tracer, "Saving installer action log at HKLM\\%?\n", key_text);
    cl::winreg_key key;
    if (!cl::winreg_create(key, key_text.c_str(), win::hkey_local_machine, win::reg_option_non_volatile,
                           win::key_all_access)) {
        const uint32_t status = uint32_t(key.status);
        log.last_error = status;
        log.last_error_message = cl::format(u"Error %? creating registry key HKLM\\%?: %?.", status, key_text,
                                            last_error_text(status));
        cl::trace_format(&cl::msg_tracer, "Error %? creating registry key HKLM\\%?: %?\n", status, key_text,
                         cl::system_error_text(status));
        return false;
    }
    // Added once the key is open, so a failed creation leaves no record of it, and before the
    // loop, so that it is saved with the others.
    log.add(5, key_text);
    // A key without records gives 0 + 1 = 1, where action_log_load starts. With IA0001 to IA0003
    // present, writing starts at IA0004 and the older records stay. Each call writes all of
    // log.records, so a second save of the same log stores them again.
    uint32_t number = highest_record_number(key) + 1;
    bool ok = true;
    for (const action_record& record : log.records) {
        std::vector<std::u16string> texts;
        // The kind goes first as decimal text, which also means that a record without arguments
        // still has one string.
        texts.push_back(cl::format(u"%u", record.kind));
        texts.insert(texts.end(), record.args.begin(), record.args.end());
        const std::u16string name = record_value_name(number);
        // Starting at 4 with the second of three records failing, the first becomes IA0004 and the
        // third IA0005.
        if (cl::winreg_set_multi_sz(key, name.c_str(), texts)) {
            ++number;
            continue;
        }
        // The number stays free for the next record: a gap would end every
        // later load there, the log's own key record included.
        const uint32_t status = uint32_t(key.status);
        log.last_error = status;
        log.last_error_message = cl::format(u"Error %? setting registry entry %? in %?: %?.", status, name, key_text,
                                            last_error_text(status));
        cl::trace_format(&cl::msg_tracer, "Error %? setting registry entry %? in %?: %?\n", status, name, key_text,
                         cl::system_error_text(status));
        // The loop goes on to save what it can; last_error then describes the latest failure.
        ok = false;
    }
    cl::winreg_close(key);
    return ok;
}

std::u16string action_log_save_record(std::u16string_view key_path, const action_record& record)
{
    const std::u16string key_text(key_path);
    cl::winreg_key key;
    if (!cl::winreg_create(key, key_text.c_str(), win::hkey_local_machine, win::reg_option_non_volatile,
                           win::key_all_access))
        return {};
    std::vector<std::u16string> texts{cl::format(u"%u", record.kind)};
    texts.insert(texts.end(), record.args.begin(), record.args.end());
    // The number is taken from the registry at this moment, so a full save made while this record
    // is still there continues after it.
    const std::u16string name = record_value_name(highest_record_number(key) + 1);
    const bool written = cl::winreg_set_multi_sz(key, name.c_str(), texts);
    cl::winreg_close(key);
    return written ? name : std::u16string();
}

void action_log_remove_saved_record(std::u16string_view key_path, std::u16string_view value_name)
{
    cl::winreg_key key;
    // An empty name is what action_log_save_record returns on failure, so its result can be passed
    // here unchecked.
    if (value_name.empty() ||
        !cl::winreg_open(key, std::u16string(key_path).c_str(), win::hkey_local_machine, win::key_all_access))
        return;
    win::reg_delete_value_w(key.hkey, std::u16string(value_name).c_str());
    // Nothing else saved there: the key was made for the record alone.
    const bool empty = highest_record_number(key) == 0;
    // Closed before the deletion because Windows keeps a deleted key until its last open handle is
    // closed.
    cl::winreg_close(key);
    if (empty) cl::winreg_delete_key(std::u16string(key_path).c_str(), win::hkey_local_machine);
}

bool action_log_load(action_log& log, std::u16string_view key_path)
{
    const std::u16string key_text(key_path);
    cl::winreg_key key;
    if (!cl::winreg_open(key, key_text.c_str(), win::hkey_local_machine, win::key_all_access)) {
        const uint32_t status = uint32_t(key.status);
        log.last_error = status;
        cl::trace_format(&cl::msg_tracer, "Error %? opening registry entry HKLM\\%?: %?\n", status, key_text,
                         cl::system_error_text(status));
        return false;
    }
    // Cleared after the key has opened, so a failed open leaves the log's present records in
    // place.
    log.records.clear();
    for (uint32_t n = 1;; ++n) {
        std::vector<std::u16string> texts;
        // Any failed read counts as the end: with IA0001, IA0002 and IA0004 saved, two records are
        // loaded.
        if (!cl::winreg_query_multi_sz(key, record_value_name(n).c_str(), texts)) break;
        // An empty value uses up its number without giving a record; texts[0] below needs at least
        // one string.
        if (texts.empty()) continue;
        action_record record;
        record.kind = uint32_t(cl::str_to_int(texts[0], false));
        record.args.assign(texts.begin() + 1, texts.end());
        log.records.push_back(std::move(record));
    }
    cl::winreg_close(key);
    // Also true when IA0001 is missing; the log then has no records.
    return true;
}

}  // namespace setup
