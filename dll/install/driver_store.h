// driver_store.h: the driver store as the install sees it: the packages
// enumerated into plain records through the store's functions (bound by
// name from "drvstore.dll"), a package added through SetupAPI or removed,
// one record's text, and the clean-up rule for the system's own packages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/dll/dll_cache.h"
#include "platform/com/com.h"
#include "platform/setupapi/setupapi.h"

namespace velkond {

struct driver_store_entry {
    std::u16string inf_name, orig_inf_name, store_path;
    bool flag_p5 = false, flag_p6 = false;
    std::u16string signer_name;
    uint32_t signer_score = 0;
    uint16_t word_p10 = 0;
    uint32_t dword_p11 = 0;
    std::u16string provider_name;
    com::guid class_guid;
    uint64_t driver_date = 0;      // FILETIME
    uint64_t driver_version = 0;   // major, minor, build, revision from the top word down
    uint32_t dword_p17 = 0;
    bool flag_p18 = false;
    uint32_t dword_p21 = 0;
    uint64_t install_date = 0;     // FILETIME
    std::vector<std::u16string> inf_sections, inf_sections_ext;
    std::u16string text_p33;
    std::u16string class_name;
};

// The store's functions for one operation, and what the enumeration reads.
struct drvstore_context {
    drvstore_context();
    cl::dll_func enum_fn, get_property_fn, set_log_context_fn;
    bool all_bound = false;
    std::vector<uint8_t> value_buffer;
    void* store_handle = nullptr;
    const char16_t* package_name = nullptr;
    std::vector<driver_store_entry> entries;

    // One property of the current package into the value buffer.
    bool get_property(const win::devpropkey& key, uint32_t& type);
    bool get_string_list(const win::devpropkey& key, std::vector<std::u16string>& out);
};

std::vector<driver_store_entry> driver_store_entries();
// Publishes the INF; the published file name (oemN.inf) into the out text.
bool driver_store_add(std::u16string_view inf_path, std::u16string& published);
bool driver_store_delete(const driver_store_entry& entry);
std::u16string driver_store_dump(const driver_store_entry& entry);
// Removes the entry when it is the system's own package (provider holding
// "tumo", original name varo6.inf), first copying varo6.inf of the install
// folder under the published name when that file is missing.
void driver_store_cleanup_copy(std::u16string_view inf_dir, std::u16string_view install_dir,
                               const driver_store_entry& entry);

std::u16string signer_score_text(uint32_t score);
std::u16string filetime_to_local_text(uint64_t filetime);
std::u16string join_wstrings(const std::vector<std::u16string>& list);

}  // namespace velkond
