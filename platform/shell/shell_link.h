// shell_link.h: the shell's link object (IShellLinkW with IPersistFile and
// IPropertyStore) that writes link files in the public Shell Link binary
// format, its properties in a property store data block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"

namespace shell {

inline constexpr com::guid clsid_shell_link = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr com::guid iid_ishell_link_w = {0x000214F9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr com::guid iid_ipersist_file = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The setters the programs call; texts longer than the format's limit of
// max_path units (1024 for arguments) are refused with e_invalidarg.
struct ishell_link_w : com::iunknown {
    virtual com::hresult set_description(const char16_t* text) = 0;
    virtual com::hresult set_arguments(const char16_t* text) = 0;
    virtual com::hresult set_path(const char16_t* target) = 0;
    virtual com::hresult set_working_directory(const char16_t* dir) = 0;
    virtual com::hresult set_icon_location(const char16_t* file, int index) = 0;

protected:
    ~ishell_link_w() = default;
};

// IPersistFile's save: replaces an existing file.
struct ipersist_file : com::iunknown {
    virtual com::hresult save(const char16_t* file, bool remember) = 0;

protected:
    ~ipersist_file() = default;
};

inline constexpr com::guid iid_iproperty_store = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

// PROPERTYKEY, and the two keys of the application's identity.
struct property_key {
    com::guid fmtid;
    uint32_t pid = 0;
    friend bool operator==(const property_key&, const property_key&) = default;
};
inline constexpr com::guid fmtid_app_user_model = {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
inline constexpr property_key pkey_app_user_model_id = {fmtid_app_user_model, 5};
inline constexpr property_key pkey_app_user_model_toast_activator_clsid = {fmtid_app_user_model, 26};

// PROPVARIANT of the two kinds links carry: a wide string (vt_lpwstr) or a
// class id (vt_clsid).
inline constexpr uint16_t vt_lpwstr = 0x1F, vt_clsid = 0x48;
struct prop_variant {
    uint16_t vt = 0;
    std::u16string text;
    com::guid clsid;
    friend bool operator==(const prop_variant&, const prop_variant&) = default;
};
struct link_property {
    property_key key;
    prop_variant value;
    friend bool operator==(const link_property&, const link_property&) = default;
};

// IPropertyStore's setter and commit: set_value replaces a property of the
// same key and refuses other kinds (e_invalidarg); the link's file takes
// the properties committed before its save.
struct iproperty_store : com::iunknown {
    virtual com::hresult set_value(const property_key& key, const prop_variant& value) = 0;
    virtual com::hresult commit() = 0;

protected:
    ~iproperty_store() = default;
};

// What a link file holds, and its bytes in the Shell Link format: header,
// link information with the target as a local path (ANSI and Unicode),
// then the description, working directory, arguments and icon location
// that are set.
struct link_fields {
    std::u16string target, description, arguments, working_directory, icon_file;
    int32_t icon_index = 0;
    uint32_t target_attributes = 0;
    uint32_t target_size = 0;
    std::vector<link_property> properties;
};
std::string link_file_bytes(const link_fields& link);
// The properties of a link file's property store block, in their order;
// false when the file's structure or the block cannot be read. File bytes
// are outside input.
bool read_link_properties(std::string_view file, std::vector<link_property>& out);

}  // namespace shell
