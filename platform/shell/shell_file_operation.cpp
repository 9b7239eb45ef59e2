// shell_file_operation.cpp: deletion of files and folder trees through the
// Win32 file calls, so that open files and sharing behave as there.
#include "platform/shell/shell_file_operation.h"

#include <string>

#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace shell {
namespace {

// Deletes a folder's contents, then the folder; the first error or 0.
uint32_t delete_tree(const std::u16string& dir)
{
    uint32_t first_error = 0;
    win::win32_find_data data;
    // A failed search records no error of its own; the removal at the end then reports why the
    // folder could not go.
    win::handle find = win::find_first_file_w((dir + u"\\*").c_str(), &data);
    if (find != win::invalid_find_handle) {
        do {
            std::u16string name(data.file_name);
            // The continue jumps to the loop condition, so the search still advances. Without this
            // test the recursion would enter the folder itself or its parent.
            if (name == u"." || name == u"..") continue;
            std::u16string path = dir + u"\\" + name;
            uint32_t e = 0;
            if (data.file_attributes & win::file_attribute_directory) e = delete_tree(path);
            else {
                // Win32 refuses to delete a read-only file, so the attributes are reset first.
                win::set_file_attributes_w(path.c_str(), win::file_attribute_normal);
                if (!win::delete_file_w(path.c_str())) e = win::get_last_error();
            }
            if (e && !first_error) first_error = e;
        } while (win::find_next_file_w(find, &data));
        win::find_close(find);
    }
    // Removal is tried even after a failed child, but its error counts only when nothing failed
    // before, since a leftover child is the real cause.
    if (!win::remove_directory_w(dir.c_str()) && !first_error) first_error = win::get_last_error();
    return first_error;
}

// Trailing backslashes are cut down to a length of 3, so "C:\dir\" becomes "C:\dir" while the root
// "C:\" keeps its own.
uint32_t delete_path(std::u16string path)
{
    while (path.size() > 3 && path.back() == u'\\') path.pop_back();
    const uint32_t attributes = win::get_file_attributes_w(path.c_str());
    if (attributes == win::invalid_file_attributes) return win::get_last_error();
    if (attributes & win::file_attribute_directory) return delete_tree(path);
    if (attributes & win::file_attribute_readonly)
        win::set_file_attributes_w(path.c_str(), attributes & ~win::file_attribute_readonly);
    return win::delete_file_w(path.c_str()) ? 0 : win::get_last_error();
}

}  // namespace

int sh_file_operation_w(shfileopstruct_w* op)
{
    if (!op || !op->from) return int(win::error_invalid_parameter);
    if (op->func != fo_delete) return int(win::error_invalid_function);
    uint32_t first_error = 0;
    // For "a", NUL, "b", NUL, NUL the pointer moves 2 units per path and stops at the last NUL. A
    // failed path does not stop the later ones, and an empty list returns 0.
    for (const char16_t* p = op->from; *p;) {
        std::u16string path(p);
        p += path.size() + 1;
        const uint32_t e = delete_path(path);
        if (e && !first_error) first_error = e;
    }
    return int(first_error);
}

}  // namespace shell
