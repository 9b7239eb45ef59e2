// crash_dumps.h: counting the system's crash dumps (new files in the Windows
// folder's Minidump) and the service's own dumps in the program-data folder
// into global.ini, where the usage statistics read them.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/file/file.h"

namespace demon {

// Once per start of the running instance: both counts below.
void count_crash_dumps();

// Updates [seen_dumps]: the names present now and, past the first run, how
// many appeared that were not there before.
void count_bluescreens();
// The walk's callback: a file's name joins the current names (and the count
// when it is new); a directory is neither counted nor entered.
bool collect_dump_file(const std::u16string& dir, const win::win32_find_data& entry);

// True when maxidump.dmp or minidump.dmp of the program-data folder is newer
// than [All] last_service_dump; [All] service_dump_count then grows by one.
bool count_service_dumps();
// True when the file exists and is newer than [All] last_service_dump,
// which then moves to the file's time.
bool service_dump_marker(const std::u16string& path);

}  // namespace demon
