// dial_up.cpp: the probe of the Remote Access Service's functions and the
// enumeration of phone-book entries with its buffer growth.
#include "common/net/dial_up.h"

#include <memory>
#include <new>

#include "common/system/system_helpers.h"
#include "platform/win32/module/module.h"

namespace cl {
namespace {

// Lists phone-book entries through the Remote Access Service, which may be absent from a system. A
// probe loads the library, notes which functions it exports and releases it again. ras_entry_names
// runs that probe when the record shows none yet, then calls the enumerator it was given with a
// buffer that grows on demand. The shorter overload supplies the shared record and the late-bound
// system function.
constexpr uint32_t error_not_enough_memory = 8;
constexpr uint32_t error_buffer_too_small = 603;
constexpr int max_attempts = 5;

// RasEnumEntriesW as the system helpers bind it late from "RASAPI32.DLL";
// 120 when it is not there.
uint32_t bound_enum_entries(const char16_t* reserved, const char16_t* phone_book, ras_entry_name* entries,
                            uint32_t* bytes, uint32_t* count)
{
    return ras_enum_entries(reserved, phone_book, entries, bytes, count);
}

}  // namespace

ras_functions ras_function_record;

int ras_probe_functions(ras_functions& record)
{
    // Slot 5 marks the probe as done and is set before loading, so a missing library is not looked
    // for again on later calls.
    record.present[5] = 1;
    win::hmodule library = win::load_library_w(u"RASAPI32.DLL");
    if (!library)
        return 0;
    static const char* const names[5] = {"RasGetEntryPropertiesA", "RasGetEntryDialParamsA", "RasEnumEntriesA",
                                         "RasGetSubEntryPropertiesA", "RasSetCredentialsW"};
    // The position of a name decides its slot; ras_entry_names depends on slot 2. Only yes or no
    // is stored, no address, so the library can be released afterwards.
    for (int i = 0; i < 5; ++i)
        record.present[i] = win::get_proc_address(library, names[i]) != nullptr;
    return win::free_library(library) ? 1 : 0;
}

uint32_t ras_entry_names(ras_functions& record, ras_enum_entries_function enumerate, std::deque<ras_entry>& out,
                         const char16_t* phone_book)
{
    // Emptied before any check, so callers never see old entries after an error.
    std::deque<ras_entry>().swap(out);
    if (record.present[5] == 0)
        ras_probe_functions(record);
    if (record.present[2] == 0 || !enumerate)
        return error_call_not_implemented;
    uint32_t bytes = sizeof(ras_entry_name);
    uint32_t result = error_buffer_too_small;
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        // Rounds up to whole entries: one byte more than a single entry makes room for two.
        const size_t count_room = (bytes + sizeof(ras_entry_name) - 1) / sizeof(ras_entry_name);
        std::unique_ptr<ras_entry_name[]> buffer(new (std::nothrow) ras_entry_name[count_room ? count_room : 1]);
        if (!buffer)
            return error_not_enough_memory;
        // The service reads the structure size from the first entry, and each attempt has a fresh
        // buffer, so it is set every time.
        buffer[0].size = sizeof(ras_entry_name);
        uint32_t count = 0;
        uint32_t size = bytes;
        result = enumerate(nullptr, phone_book, buffer.get(), &size, &count);
        // The call has put the needed size into size, which the next attempt allocates. After five
        // such answers the loop ends and 603 is returned with an empty list.
        if (result == error_buffer_too_small) {
            bytes = size;
            continue;
        }
        if (result != 0)
            break;
        // The reported count is also held to the allocated room, so no entry past the buffer is
        // read.
        for (uint32_t i = 0; i < count && i < count_room; ++i) {
            ras_entry e;
            e.name = buffer[i].entry_name;
            e.flags = buffer[i].flags;
            e.phone_book = buffer[i].phone_book_path;
            out.push_back(std::move(e));
        }
        break;
    }
    return result;
}

uint32_t ras_entry_names(std::deque<ras_entry>& out, const char16_t* phone_book)
{
    return ras_entry_names(ras_function_record, bound_enum_entries, out, phone_book);
}

}  // namespace cl
