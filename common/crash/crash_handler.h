// crash_handler.h: the programs' crash handler: the unhandled-exception
// filter that writes a large and a small dump, collects the report values
// of the crash, classifies it, tells the user and uploads the small dump;
// the memory ranges that the small dump must hold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/crash/exception.h"
#include "platform/win32/crash/minidump.h"

namespace cl {

struct crash_module {
    std::u16string name;     // file name as the system reports it
    std::u16string folder;   // up to and including the last backslash
    uint64_t version = 0;    // file version: most significant half above
};

using crash_callback_fn = void (*)(void* data);

struct crash_state {
    std::u16string dump_name;   // empty: the filter does nothing
    int32_t upload_mode = 2;    // 0 never, 2 ask first, else without asking
    bool message_box = true;
    crash_callback_fn crash_callback = nullptr;
    void* crash_callback_data = nullptr;
    std::u16string dump_folder;
    std::u16string maxi_dump_path;
    // Both dump files, named at install: the filter writes them without
    // allocating memory (the crash may have come while the heap was locked).
    win::crash_dump_file maxi_dump_file;
    win::crash_dump_file mini_dump_file;
    std::set<std::u16string, std::less<>> own_modules;   // lower-case file names
    std::map<uint64_t, int32_t> dump_ranges;
    std::map<uint64_t, int32_t>::const_iterator range_cursor;
    std::vector<crash_module> module_list;
    std::u16string fault_module;
    uint64_t fault_offset = 0;
    bool ignore_rpcrt4 = false;
};

// The process's crash module.
crash_state& crash();

struct crash_texts {
    std::u16string unhandled = u"An unhandled exception has occurred.";
    std::u16string new_release;
    std::u16string new_beta;
    std::u16string terminates = u"The program terminates now.";
    std::u16string send_question = u"Do you wish to send a crash dump to Tumo, which helps us to analyze the error?";
    std::u16string injected_module =
        u"The following module has injected itself into this program and might be a cause for the crash:";
    std::u16string virus_hint =
        u"This module might be a virus. Therefore it is highly recommended to run a virus scan on your system.";
    std::u16string other_programs =
        u"Modules of other programs have been found, that have injected themselves into this program. To make "
        u"sure that these modules are not the cause of the crash, please run this program again after "
        u"deactivating or uninstalling the following programs:";
    crash_texts();
};

crash_texts& crash_dialog_texts();

inline constexpr char16_t crash_box_title[] = u"Tumo Exception Handler";
inline constexpr char16_t crash_upload_path[] = u"/scripts/crash_dump.jss";

void install_crash_handler(std::u16string_view name, int32_t mode);
void set_crash_callback(crash_callback_fn function, void* data);
void set_crash_message_box(bool on);
// A crash in "rpcrt4.dll" ends the filter right after the dumps.
void crash_ignore_rpcrt4();

// Registers memory for the small dump; a zero start or a size of 0 or less
// is ignored, the same start again replaces the size.
void dump_range_add(const void* start, int32_t size);
void dump_range_add_addr(uint64_t start, int32_t size);

// The unhandled-exception filter; always returns 1 (execute handler).
int32_t crash_exception_filter(win::exception_pointers* pointers);

// The small dump's callback; the parameter is the exception address.
int32_t minidump_callback(void* param, const win::minidump_callback_input* input,
                          win::minidump_callback_output* output);
// The same answers on the filter's way to the dump: the modules and the
// fault go to space reserved with the program instead of module_list and
// the report values, which the filter fills from there after the dumps.
int32_t crash_minidump_callback(void* param, const win::minidump_callback_input* input,
                                win::minidump_callback_output* output);

std::u16string exception_code_name(uint32_t code);

// Where the small dump goes: the web service over HTTPS, the report
// parameters as query.
std::u16string crash_upload_url();

}  // namespace cl
