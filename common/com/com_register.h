// com_register.h: the registry entries below HKEY_CLASSES_ROOT that make a
// program or library a COM server (its class key, server path and ProgIDs),
// written and removed.
#pragma once

#include <string_view>

#include "platform/com/com.h"

namespace cl {

// Writes the class key CLSID\{class id} with the description and the
// server: InProcServer32 (ThreadingModel Both) for a path whose extension is
// "dll" in any case, else LocalServer32 with the OLE handler; with a ProgID
// also ProgID, ProgID.1 and their links. Every step is tried whatever the
// earlier ones gave; nothing is reported.
void com_register_server(std::u16string_view module_path, const com::guid& class_id, std::u16string_view prog_id,
                         std::u16string_view description);
// Removes what com_register_server writes (and the class's TypeLib key),
// sub-keys first; a key that holds other sub-keys stays.
void com_unregister_server(const com::guid& class_id, std::u16string_view prog_id);

}  // namespace cl
