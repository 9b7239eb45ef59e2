// shell_link_maker.cpp: link files written through the shell's link object
// and its persist-file interface.
#include "demon/actionlog/shell_link_maker.h"

#include "common/strutil/compare.h"
#include "platform/shell/shell_link.h"
#include "platform/win32/file/file.h"

namespace demon {

// Writes link files through the shell's COM link object. create_on_desktop joins the desktop
// folder and the name, create_link copies the views into null-terminated strings, and save_link
// fills the object and saves it. The allocator fetched here is kept until destruction, because it
// frees the item-id lists the shell hands out.
shell_link_maker::shell_link_maker()
{
    shell::sh_get_malloc(&allocator);
}

shell_link_maker::~shell_link_maker()
{
    // The order matters: the lists need the allocator, and its release must come before COM is
    // uninitialised.
    free_pidls();
    if (allocator) allocator->release();
    com::co_uninitialize();
}

void shell_link_maker::free_pidls()
{
    for (shell::item_id_list* p : pidls)
        if (allocator) allocator->free(p);
    pidls.clear();
}

bool shell_link_maker::create_on_desktop(std::u16string_view name, std::u16string_view target,
                                         std::u16string_view arguments, std::u16string_view working_dir,
                                         std::u16string_view description, std::u16string* link_path,
                                         const std::u16string_view* icon_file, int32_t icon_index)
{
    if (special_folder_path().empty()) return false;
    std::u16string link = desktop_path + u"\\" + std::u16string(name);
    // The name must be longer than the extension: "Other.LNK" is kept, while a bare ".lnk" becomes
    // ".lnk.lnk".
    const bool has_extension = name.size() > 4 && cl::ends_with_w(name, u".lnk");
    if (!has_extension) link += u".lnk";
    // Set before the link is written, so it is filled in even when create_link then fails.
    if (link_path) *link_path = link;
    return create_link(link, description, arguments, target, working_dir, icon_file, icon_index);
}

const std::u16string& shell_link_maker::special_folder_path()
{
    if (desktop_path.empty()) {
        shell::item_id_list* list = nullptr;
        // A failure leaves desktop_path empty, and the next call asks the shell again.
        if (com::failed(shell::sh_get_special_folder_location(nullptr, shell::csidl_desktopdirectory, &list)))
            return desktop_path;
        char16_t path[win::max_path] = {};
        if (shell::sh_get_path_from_id_list_w(list, path)) desktop_path = path;
        // The shell allocated the list and the caller owns it; it is freed once the path has been
        // read.
        if (allocator) allocator->free(list);
    }
    return desktop_path;
}

bool shell_link_maker::create_link(std::u16string_view link_path, std::u16string_view description,
                                   std::u16string_view arguments, std::u16string_view target,
                                   std::u16string_view working_dir, const std::u16string_view* icon_file,
                                   int32_t icon_index)
{
    // A null icon_file becomes an empty string, which save_link takes as no icon.
    return save_link(std::u16string(link_path), std::u16string(description), std::u16string(arguments),
                     std::u16string(target), std::u16string(working_dir),
                     icon_file ? std::u16string(*icon_file) : std::u16string(), icon_index);
}

bool shell_link_maker::save_link(const std::u16string& link_path, const std::u16string& description,
                                 const std::u16string& arguments, const std::u16string& target,
                                 const std::u16string& working_dir, const std::u16string& icon_file,
                                 int32_t icon_index)
{
    shell::ishell_link_w* link = nullptr;
    if (com::failed(com::co_create_instance(shell::clsid_shell_link, nullptr, com::clsctx_inproc_server,
                                            shell::iid_ishell_link_w, reinterpret_cast<void**>(&link))))
        return false;
    // The chain stops at the first failure. These three are set even when empty, whereas an empty
    // working directory or icon is left unset.
    bool ok = com::succeeded(link->set_description(description.c_str())) &&
              com::succeeded(link->set_arguments(arguments.c_str())) &&
              com::succeeded(link->set_path(target.c_str()));
    if (ok && !working_dir.empty()) ok = com::succeeded(link->set_working_directory(working_dir.c_str()));
    if (ok && !icon_file.empty()) ok = com::succeeded(link->set_icon_location(icon_file.c_str(), icon_index));
    if (ok) {
        shell::ipersist_file* file = nullptr;
        // Saving belongs to another interface of the same object, so it writes the values set
        // above.
        ok = com::succeeded(link->query_interface(shell::iid_ipersist_file, reinterpret_cast<void**>(&file)));
        if (ok) {
            ok = com::succeeded(file->save(link_path.c_str(), true));
            file->release();
        }
    }
    // Reached on success and failure alike once the object exists; file has already given up its
    // own reference.
    link->release();
    return ok;
}

}  // namespace demon
