// shell_link_maker.h: a short-lived writer of link files through the
// shell's link object; it finds the desktop folder once and frees what the
// shell handed it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell/shell_folders.h"

namespace demon {

// Made after COM is initialised on the thread; its destruction frees the
// item-id lists, releases the shell allocator and uninitialises COM once.
class shell_link_maker {
public:
    shell_link_maker();
    ~shell_link_maker();
    shell_link_maker(const shell_link_maker&) = delete;
    shell_link_maker& operator=(const shell_link_maker&) = delete;

    // The link "<desktop>\<name>", ".lnk" appended unless the name ends in it
    // (any case); its path into link_path when given.
    bool create_on_desktop(std::u16string_view name, std::u16string_view target, std::u16string_view arguments,
                           std::u16string_view working_dir, std::u16string_view description,
                           std::u16string* link_path, const std::u16string_view* icon_file, int32_t icon_index);
    bool create_link(std::u16string_view link_path, std::u16string_view description, std::u16string_view arguments,
                     std::u16string_view target, std::u16string_view working_dir,
                     const std::u16string_view* icon_file, int32_t icon_index);
    bool save_link(const std::u16string& link_path, const std::u16string& description,
                   const std::u16string& arguments, const std::u16string& target, const std::u16string& working_dir,
                   const std::u16string& icon_file, int32_t icon_index);
    void free_pidls();
    // The desktop folder's path, looked up on first use and kept; empty when
    // the shell cannot tell.
    const std::u16string& special_folder_path();

private:
    shell::imalloc* allocator = nullptr;
    std::vector<shell::item_id_list*> pidls;
    std::u16string desktop_path;   // found on first use
};

}  // namespace demon
