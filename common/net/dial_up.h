// dial_up.h: the dial-up phone-book entries of the Remote Access Service,
// listed through late-bound calls so that the library does not need the
// service's library to load.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace cl {

// Bytes 0 to 4: "RasGetEntryPropertiesA", "RasGetEntryDialParamsA",
// "RasEnumEntriesA", "RasGetSubEntryPropertiesA", "RasSetCredentialsW" are
// present; byte 5: the check has been made.
struct ras_functions {
    uint8_t present[6] = {};
};

// The library-wide record, all 0 at load. Written without a lock: two first
// calls at once both probe and write the same bytes.
extern ras_functions ras_function_record;

struct ras_entry {
    std::u16string name;
    uint32_t flags = 0;   // REN_User (0) or REN_AllUsers (1)
    std::u16string phone_book;
};

// One phone-book entry as the enumeration fills it (1048 bytes).
struct ras_entry_name {
    uint32_t size = 0;
    char16_t entry_name[257] = {};
    uint32_t flags = 0;
    char16_t phone_book_path[261] = {};
};
static_assert(sizeof(ras_entry_name) == 1048);

// RasEnumEntriesW: reserved, phone book, entries, bytes (in: the buffer's
// size; out: the size needed), count.
using ras_enum_entries_function = uint32_t (*)(const char16_t* reserved, const char16_t* phone_book,
                                               ras_entry_name* entries, uint32_t* bytes, uint32_t* count);

// Marks the check made and looks the five functions up in "RASAPI32.DLL";
// 0 when the library does not load (the bytes stay as they were),
// otherwise whether it was freed again.
int ras_probe_functions(ras_functions& record);

// Fills the list (emptied first) with the entries of the phone book (null:
// the default one). 0, 120 when there is no enumeration function, 8 when
// memory runs out, 603 when five sizes were not enough, or the error of the
// enumeration.
uint32_t ras_entry_names(std::deque<ras_entry>& out, const char16_t* phone_book);
// The same with the record and the bound enumeration given.
uint32_t ras_entry_names(ras_functions& record, ras_enum_entries_function enumerate, std::deque<ras_entry>& out,
                         const char16_t* phone_book);

}  // namespace cl
