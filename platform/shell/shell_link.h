// shell_link.h: the shell's link object (IShellLinkW with IPersistFile) that
// writes link files in the public Shell Link binary format.
#pragma once

#include <cstdint>
#include <string>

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

// What a link file holds, and its bytes in the Shell Link format: header,
// link information with the target as a local path (ANSI and Unicode),
// then the description, working directory, arguments and icon location
// that are set.
struct link_fields {
    std::u16string target, description, arguments, working_directory, icon_file;
    int32_t icon_index = 0;
    uint32_t target_attributes = 0;
    uint32_t target_size = 0;
};
std::string link_file_bytes(const link_fields& link);

}  // namespace shell
