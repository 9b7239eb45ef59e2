// special_folder_test.cpp: SHGetSpecialFolderPathW over the known folders,
// and the open-file dialog answered from its script in the machine root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/gui/open_file_dialog.h"
#include "platform/machine/path_map.h"
#include "platform/machine/root.h"
#include "platform/machine/test_root.h"
#include "platform/shell/shell_folders.h"
#include "platform/win32/file/file.h"

namespace {

// Checks folder numbers against the paths they should give, then the open-file dialog, which takes
// its answers from a script file instead of a user. The dialog fixture writes that script into the
// test's machine root, and its show helper runs one dialog and hands back both the result and the
// file buffer. Dialogs use up the script in order, so the order of the calls in a test matters.
TEST(special_folder_path, csidl_numbers_name_the_known_folders)
{
    machine::test_root root;
    const std::u16string profile = u"C:\\Users\\" + machine::user_name();
    char16_t path[win::max_path];
    ASSERT_TRUE(shell::sh_get_special_folder_path_w(nullptr, path, shell::csidl_personal, true));
    EXPECT_EQ(std::u16string(path), profile + u"\\Documents");
    // Asked again without the create flag; the folder exists by now, so the lookup must still
    // succeed.
    EXPECT_TRUE(shell::sh_get_special_folder_path_w(nullptr, path, shell::csidl_personal, false));
    struct expected {
        int csidl;
        std::u16string path;
    };
    for (const expected& e : {expected{shell::csidl_local_appdata, profile + u"\\AppData\\Local"},
                              expected{shell::csidl_common_appdata, u"C:\\ProgramData"},
                              expected{shell::csidl_windows, u"C:\\Windows"}}) {
        ASSERT_TRUE(shell::sh_get_special_folder_path_w(nullptr, path, e.csidl, true)) << e.csidl;
        EXPECT_EQ(std::u16string(path), e.path);
    }
    EXPECT_FALSE(shell::sh_get_special_folder_path_w(nullptr, path, 0x2A, true));
}

struct open_file : ::testing::Test {
    void script(const std::string& lines)
    {
        // An output stream creates the file but not its directories.
        std::filesystem::create_directories(gui::open_file_script_path().parent_path());
        std::ofstream(gui::open_file_script_path(), std::ios::binary) << lines;
    }
    bool show(std::u16string& chosen, uint32_t size = win::max_path, const char16_t* dir = u"C:\\ProgramData")
    {
        char16_t file[win::max_path] = {};
        gui::open_file_name_w ofn;
        ofn.file = file;
        // Only the stated size shrinks, while the real buffer stays at max_path, so a small size
        // tests the length check alone.
        ofn.max_file = size;
        ofn.initial_dir = dir;
        ofn.flags = gui::ofn_filemustexist | gui::ofn_pathmustexist;
        const bool ok = gui::get_open_file_name_w(&ofn);
        // Copied on failure too; the buffer starts zeroed, so a cancelled dialog yields an empty
        // string.
        chosen = file;
        return ok;
    }
    machine::test_root root;
};

TEST_F(open_file, script_lines_answer_one_dialog_each)
{
    std::filesystem::path host;
    ASSERT_TRUE(nt::success(machine::map_path(u"C:\\ProgramData\\notes.txt", host)));
    std::ofstream(host) << "x";
    std::u16string chosen;
    EXPECT_FALSE(show(chosen));   // no script: cancelled
    // The first line is a bare name ending in \r\n, completed from the initial directory to
    // C:\ProgramData\notes.txt. The third is a full path and works with no initial directory. The
    // last is 24 characters long, too many for the size of 10 given to its dialog.
    script("notes.txt\r\ncancel\nC:\\ProgramData\\notes.txt\nmissing.txt\nC:\\ProgramData\\notes.txt\n");
    ASSERT_TRUE(show(chosen));
    EXPECT_EQ(chosen, u"C:\\ProgramData\\notes.txt");
    EXPECT_FALSE(show(chosen));
    EXPECT_EQ(chosen, u"");
    EXPECT_TRUE(show(chosen, 260, nullptr));
    EXPECT_FALSE(show(chosen));                // a file that is not there
    EXPECT_FALSE(show(chosen, 10));            // longer than the buffer
    EXPECT_FALSE(show(chosen));                // the script is used up
}

}  // namespace
