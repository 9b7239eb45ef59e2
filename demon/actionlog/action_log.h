// action_log.h: the record of every change the installer makes (kind and
// arguments), with the lists and the error of the last failed operation
// that its tasks fill, and the desktop link that records itself.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace demon {

struct action_record {
    uint32_t kind = 0;
    std::deque<std::u16string> args;
};

// The number of arguments a kind takes; 0 for kinds outside 1 to 13.
uint32_t action_kind_arguments(uint32_t kind);

class action_log {
public:
    // Appends a copy of the record as it is.
    void add_record(uint32_t kind, const std::deque<std::u16string>& args);
    // Appends a record with the kind's number of arguments, taken in order;
    // the rest are ignored.
    void add(uint32_t kind, std::u16string_view a1 = {}, std::u16string_view a2 = {}, std::u16string_view a3 = {},
             std::u16string_view a4 = {});
    // Creates the link "<desktop>\<name>[.lnk]" and records kind 3 with its
    // path; on failure a trace line, last_error 0 and the message.
    bool create_desktop_link(std::u16string_view name, std::u16string_view target, std::u16string_view arguments,
                             std::u16string_view working_dir, std::u16string_view description,
                             std::u16string_view icon_file, int32_t icon_index);

    std::deque<action_record> records;
    std::deque<std::u16string> ask_on_delete;
    std::deque<std::u16string> confirm_files;
    std::deque<std::u16string> unremoved_dirs;
    std::deque<std::u16string> unremoved_files;
    std::deque<std::u16string> keep_time_dirs;
    std::deque<std::u16string> backup_files;
    std::deque<std::u16string> changed_files;
    std::map<std::u16string, uint64_t> write_times;   // destination path to its FILETIME
    uint32_t last_error = 0;                          // Win32 error of the last failure, 0 when none is known
    std::u16string last_error_message;
    std::u16string reserved_text;
};

}  // namespace demon
