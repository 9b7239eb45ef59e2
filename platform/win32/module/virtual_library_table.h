// virtual_library_table.h: what the loader asks of the in-process libraries
// (internal to platform/win32/module).
#pragma once

#include <string_view>

namespace win {

// A handle with one more reference when a library is present at the path;
// null otherwise.
void* virtual_library_load(std::u16string_view path);
// True when the handle is an in-process library's; address is then its
// export of that name or null.
bool virtual_library_find(void* module, const char* name, void*& address);
// True when the handle was an in-process library's and lost one reference.
bool virtual_library_free(void* module);

}  // namespace win
