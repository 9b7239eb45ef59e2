// data_dir_tasks_test.cpp: the program-data tasks on a fresh machine root:
// user data saved across an update and brought back, data deleted at
// install, the version keys removed, empty data folders removed, write
// access for the Users group, add-on folders and install.ini's path macros.
#include "installer/tasks/data_dir_tasks.h"

#include <gtest/gtest.h>

#include "common/file/files.h"
#include "common/file/folders.h"
#include "common/registry/winreg_key.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/file_utils.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/machine/root.h"
#include "platform/win32/file/file.h"
#include "platform/win32/registry/key_security.h"

namespace {

// Checks the tasks that setup performs on the program-data folder, the version keys and
// install.ini's file lists, on a machine root of the test's own. The two constants name the same
// folder, once as the Windows path given to setup and once as the path below the root that the
// fixture's helpers take, so they have to change together. A test writes install.ini and some
// files, calls one task and then compares its result, the files left over and the trace. Several
// tests call a task twice, so the state left by the first call matters to the second.
constexpr char16_t data_dir[] = u"C:\\ProgramData\\Tumo\\Korvalune\\";
constexpr char data_host[] = "ProgramData/Tumo/Korvalune/";

// Setup looks for install.ini in program_dir, so install_ini has to write to that same folder,
// C:\pkg. The data folder exists before each test starts.
struct data_dir_tasks : setup_fixture {
    data_dir_tasks()
    {
        setup::settings().program_dir = u"C:\\pkg\\";
        setup::settings().registry_product = u"Korvalune";
        std::filesystem::create_directories(host(data_host));
    }
    // The text goes after an [Installer] section, so it has to begin with a section line of its
    // own or its entries would land in that section.
    void install_ini(const std::string& text) { put("pkg/install.ini", "[Installer]\nproduct=Korvalune\n" + text); }
    std::string data(const std::string& name) { return get(data_host + name); }
    bool has_key(const std::u16string& path)
    {
        cl::winreg_key key;
        return cl::winreg_open(key, path.c_str(), win::hkey_local_machine, win::key_read);
    }
};

// True for a folder as well, since only the attributes are asked for.
bool file_there(const std::u16string& path)
{
    return win::get_file_attributes_w(path.c_str()) != win::invalid_file_attributes;
}

// The access list of a file or folder as "allow S-1-5-32-545 0x116 3; ...";
// "?" when it cannot be read.
std::string access_of(const std::u16string& path)
{
    // Reading the access list needs no more than read_control, and without the backup flag a
    // folder could not be opened at all.
    win::handle h = win::create_file_w(path.c_str(), win::read_control, win::file_share_read, nullptr,
                                       win::open_existing, win::file_flag_backup_semantics, nullptr);
    if (h == win::invalid_handle_value) return "?";
    win::acl* dacl = nullptr;
    win::security_descriptor* sd = nullptr;
    // Replaced only after a successful read, so "?" (unreadable) stays distinct from an empty text
    // (a list without entries).
    std::string text = "?";
    if (win::get_security_info(h, win::se_object_type::file, win::dacl_security_information, nullptr, nullptr, &dacl,
                               nullptr, &sd) == 0) {
        text.clear();
        for (const win::ace& e : dacl->entries) {
            const std::u16string who = win::sid_to_string(e.trustee);
            char rest[32];
            // Two full 32-bit numbers with their blanks and the terminator take 23 bytes, so the
            // buffer cannot cut them off.
            std::snprintf(rest, sizeof rest, " %#x %u", e.mask, unsigned(e.flags));
            text += (text.empty() ? "" : "; ") + std::string(e.type ? "deny " : "allow ") +
                    std::string(who.begin(), who.end()) + rest;
        }
    }
    // The list points into this descriptor, so it is freed only after the entries have been turned
    // into text.
    win::local_free(sd);
    win::close_handle(h);
    return text;
}

TEST_F(data_dir_tasks, saved_files_go_to_the_temporary_folder_and_come_back)
{
    // The entries cover a name with trailing blanks, a comment, a file that does not exist and a
    // file in a subfolder.
    install_ini("[save_on_update]\n; the user's own files\nuser.ini   \nmissing.ini\nsub\\skin.cfg\n");
    put(data_host + std::string("user.ini"), "old settings");
    put(data_host + std::string("sub/skin.cfg"), "old skin");
    setup::saved_file_list saved;
    EXPECT_FALSE(setup::update_save_files(data_dir, saved));   // missing.ini could not be copied
    // The missing file gets no pair, and the entry after it is still saved: one failure lowers the
    // result but does not stop the list.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].first, u"user.ini");
    EXPECT_EQ(saved[1].first, u"sub\\skin.cfg");
    const std::u16string temp = setup::temp_dir();
    for (const auto& [entry, backup] : saved) {
        // The backup's name is picked at run time, so only the folder and the three letters "tmp"
        // can be compared.
        EXPECT_EQ(backup.substr(0, temp.size() + 3), temp + u"tmp");
        EXPECT_TRUE(file_there(backup));
    }
    EXPECT_EQ(trace.find("Backing up files to be saved on update.\n"), 0u);
    const std::string failed = "Copying file C:\\ProgramData\\Tumo\\Korvalune\\missing.ini to " +
                               std::string(temp.begin(), temp.end()) + "tmp";
    EXPECT_NE(trace.find(failed), std::string::npos) << trace;
    // The empty file made for the failed copy does not stay behind.
    std::vector<std::u16string> temp_files;
    cl::find_files(temp_files, temp + u"tmp*", nullptr);
    EXPECT_EQ(temp_files.size(), 2u);

    // The new version writes its own files; the folder of one entry is gone.
    put(data_host + std::string("user.ini"), "new settings");
    // The restore does not create folders, so this makes the second entry fail while the first
    // succeeds.
    std::filesystem::remove_all(host(data_host + std::string("sub")));
    // Copied out because the calls below remove pairs from the list, and the name is needed after
    // that.
    const std::u16string skin_backup = saved[1].second;
    trace.clear();
    EXPECT_FALSE(setup::restore_saved_files(data_dir, saved));
    // The saved file wins over the one that the new version wrote.
    EXPECT_EQ(data("user.ini"), "old settings");
    ASSERT_EQ(saved.size(), 1u);   // the failed restore keeps its backup listed
    EXPECT_EQ(saved[0].first, u"sub\\skin.cfg");
    EXPECT_TRUE(file_there(skin_backup));
    EXPECT_EQ(trace.find("Restoring backup files from previous installation.\nCopying file " +
                         std::string(skin_backup.begin(), skin_backup.end()) +
                         " to C:\\ProgramData\\Tumo\\Korvalune\\sub\\skin.cfg failed ("),
              0u)
        << trace;

    trace.clear();
    EXPECT_TRUE(setup::remove_saved_files(saved));
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(file_there(skin_backup));
    EXPECT_EQ(trace, "Deleting file " + std::string(skin_backup.begin(), skin_backup.end()) + ": \nsuccessful.\n");

    // A backup that is gone cannot be deleted: its pair stays.
    saved.emplace_back(u"x.ini", temp + u"gone.tmp");
    trace.clear();
    EXPECT_FALSE(setup::remove_saved_files(saved));
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_NE(trace.find(": \nfailed ("), std::string::npos) << trace;
}

TEST_F(data_dir_tasks, without_the_lists_nothing_is_saved_or_deleted)
{
    put(data_host + std::string("user.ini"), "u");
    setup::saved_file_list saved;
    EXPECT_TRUE(setup::update_save_files(data_dir, saved));   // no install.ini at all
    install_ini("[save_on_update]\n");
    EXPECT_TRUE(setup::update_save_files(data_dir, saved));   // an empty section
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(setup::restore_saved_files(data_dir, saved));
    EXPECT_TRUE(setup::remove_saved_files(saved));
    EXPECT_TRUE(setup::delete_programdata_files(data_dir));
    EXPECT_EQ(data("user.ini"), "u");
    // Saving writes its heading even with nothing to save, once per call; removing an empty list
    // writes no line at all.
    EXPECT_EQ(trace,
              "Backing up files to be saved on update.\nBacking up files to be saved on update.\n"
              "Restoring backup files from previous installation.\nDeleting ProgramData files.\n");
}

TEST_F(data_dir_tasks, data_of_every_installation_is_deleted)
{
    // One plain file, one read-only file, one that does not exist and one folder.
    install_ini("[delete_on_install]\ncache.dat\nlocked.dat\nabsent.dat\nfolder\n");
    put(data_host + std::string("cache.dat"), "c");
    put(data_host + std::string("locked.dat"), "l");
    std::filesystem::create_directories(host(data_host + std::string("folder")));
    ASSERT_TRUE(win::set_file_attributes_w((std::u16string(data_dir) + u"locked.dat").c_str(),
                                           win::file_attribute_readonly));
    // The absent file counts as deleted too, so the whole list is a success.
    EXPECT_TRUE(setup::delete_programdata_files(data_dir));
    EXPECT_FALSE(exists(data_host + std::string("cache.dat")));
    EXPECT_FALSE(exists(data_host + std::string("locked.dat")));   // read-only is no obstacle
    EXPECT_TRUE(exists(data_host + std::string("folder")));       // a folder counts as deleted

    put(data_host + std::string("cache.dat"), "c");
    put(data_host + std::string("absent.dat"), "a");
    // The handle does not share deletion, so the file cannot be deleted while it is open.
    win::handle held = win::create_file_w((std::u16string(data_dir) + u"cache.dat").c_str(), win::generic_read,
                                          win::file_share_read, nullptr, win::open_existing, 0, nullptr);
    ASSERT_NE(held, win::invalid_handle_value);
    EXPECT_FALSE(setup::delete_programdata_files(data_dir));
    win::close_handle(held);
    EXPECT_TRUE(exists(data_host + std::string("cache.dat")));
    // absent.dat comes after cache.dat in the list, so its deletion shows that the loop goes on
    // past a failure.
    EXPECT_FALSE(exists(data_host + std::string("absent.dat")));   // the others are still deleted
}

TEST_F(data_dir_tasks, only_the_version_subkeys_are_deleted)
{
    setup::delete_old_version_keys();   // no product key: nothing happens
    const std::u16string product = u"Software\\Tumo\\Korvalune\\";
    // Only names made of digits and dots count as versions, so the letter in 13.10b saves it. Key
    // 13.10 has a subkey of its own, which shows that a version goes with everything below it.
    for (const char16_t* name : {u"13.10\\Installer", u"12", u"Installer", u"13.10b", u"1.2.3"})
        ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, (product + name).c_str(), u"v", u"x"));
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, product.c_str(), u"install_dir", u"C:\\K"));
    setup::delete_old_version_keys();
    EXPECT_FALSE(has_key(product + u"13.10"));
    EXPECT_FALSE(has_key(product + u"12"));
    EXPECT_FALSE(has_key(product + u"1.2.3"));
    EXPECT_TRUE(has_key(product + u"Installer"));
    EXPECT_TRUE(has_key(product + u"13.10b"));
    cl::winreg_key key;
    std::u16string dir;
    ASSERT_TRUE(cl::winreg_open(key, product.c_str(), win::hkey_local_machine, win::key_read));
    EXPECT_TRUE(cl::winreg_query_string(key, u"install_dir", dir));   // the product key itself stays
    // The task leaves no trace line, neither for deleted keys nor for the first call without a
    // product key.
    EXPECT_TRUE(trace.empty()) << trace;
}

TEST_F(data_dir_tasks, data_folders_are_removed_only_when_empty)
{
    // The current user's local data folder; the user name is narrowed character by character to
    // form a path below the root.
    const std::string local = "Users/" + [] {
        const std::u16string u = machine::user_name();
        return std::string(u.begin(), u.end());
    }() + "/AppData/Local/";
    std::filesystem::create_directories(host("ProgramData/Tumo/Sibling"));
    std::filesystem::create_directories(host(local + "Tumo/Korvalune"));
    // Profiles of other users are visited too: this one is empty and goes, while the next one
    // holds a file and stays.
    std::filesystem::create_directories(host("Users/other/AppData/Local/Tumo/Korvalune"));
    put("Users/busy/AppData/Local/Tumo/Korvalune/user.ini", "u");
    setup::remove_data_dir(u"Korvalune");
    EXPECT_FALSE(exists(data_host));
    EXPECT_TRUE(exists("ProgramData/Tumo/Sibling"));   // the maker's folder holds a sibling's
    // Once the product folder is gone, the maker's folder above it is empty and goes as well.
    EXPECT_FALSE(exists(local + "Tumo"));
    EXPECT_FALSE(exists("Users/other/AppData/Local/Tumo"));
    EXPECT_TRUE(exists("Users/busy/AppData/Local/Tumo/Korvalune/user.ini"));

    put(data_host + std::string("left.txt"), "l");
    // With the sibling gone, left.txt is the only thing that keeps the folders.
    std::filesystem::remove(host("ProgramData/Tumo/Sibling"));
    setup::remove_data_dir(u"Korvalune");
    EXPECT_TRUE(exists(data_host + std::string("left.txt")));   // a product folder that holds a file stays
}

TEST_F(data_dir_tasks, users_get_write_access_to_listed_entries_and_template_files)
{
    // In order: a file to be created, a file that exists, a folder, and a file whose folder does
    // not exist.
    install_ini("[write_access]\nlogs\\a.log\nexists.txt\nlogs\nnofolder\\x.txt\n");
    std::filesystem::create_directories(host(data_host + std::string("logs")));
    put(data_host + std::string("exists.txt"), "keep");
    // A template stands for the live file whose name lacks "_tpl": index_tpl.htm leads to
    // index.htm, which is created empty if it is not there, while the existing status.html keeps
    // its content.
    put(data_host + std::string("pub/index_tpl.htm"), "<template>");
    put(data_host + std::string("pub/status_tpl.html"), "<template>");
    put(data_host + std::string("pub/status.html"), "live");
    std::filesystem::create_directories(host(data_host + std::string("pub/folder_tpl.x")));
    const std::u16string d = data_dir;
    EXPECT_FALSE(setup::grant_write_permissions(d));   // nofolder\x.txt cannot be made
    // The one entry expected alike on created files, existing files and the folder; the long
    // number is the Users group.
    const std::string users = "allow S-1-5-32-545 0x116 3";
    EXPECT_EQ(access_of(d + u"logs\\a.log"), users);
    EXPECT_EQ(data("logs/a.log"), "");   // created empty
    EXPECT_EQ(access_of(d + u"exists.txt"), users);
    EXPECT_EQ(data("exists.txt"), "keep");
    EXPECT_EQ(access_of(d + u"logs"), users);   // a folder is opened as one
    EXPECT_EQ(access_of(d + u"pub\\index.htm"), users);
    EXPECT_EQ(data("pub/index.htm"), "");
    EXPECT_EQ(access_of(d + u"pub\\status.html"), users);
    EXPECT_EQ(data("pub/status.html"), "live");
    EXPECT_EQ(access_of(d + u"pub\\index_tpl.htm"), "");   // templates keep the default access
    // A folder whose name looks like a template does not lead to a file.
    EXPECT_FALSE(exists(data_host + std::string("pub/folder.x")));
    const std::string base = "C:\\ProgramData\\Tumo\\Korvalune\\";
    EXPECT_NE(trace.find("Setting user write permissions.\n"), std::string::npos);
    // The folder is first tried as a file, which leaves this line, and is then opened as a folder;
    // it does not count as a failure.
    EXPECT_NE(trace.find("Creating file " + base + "logs failed.\n"), std::string::npos) << trace;
    // A real failure leaves two lines, one for the creation and one for the permission.
    EXPECT_NE(trace.find("Creating file " + base + "nofolder\\x.txt failed.\n"
                         "Setting user write permission of file " + base + "nofolder\\x.txt failed.\n"),
              std::string::npos)
        << trace;

    // A second run merges into the entry already there.
    install_ini("[write_access]\nlogs\\a.log\n");
    EXPECT_TRUE(setup::grant_write_permissions(d));
    // Granting the same access again leaves one entry, not two.
    EXPECT_EQ(access_of(d + u"logs\\a.log"), users);
    EXPECT_TRUE(setup::allow_users_write(d + u"exists.txt", 0x1, uint32_t(win::access_mode::grant), false));
    // With false as the last argument the flags are 0, so the new entry stands beside the one with
    // flags 3 and is not merged into it.
    EXPECT_EQ(access_of(d + u"exists.txt"), users + "; allow S-1-5-32-545 0x1 0");
    // This function does not create the file, so an absent one is a failure; so is the device path
    // in the next check.
    EXPECT_FALSE(setup::allow_users_write(d + u"absent.txt", 0x116, uint32_t(win::access_mode::grant), true));
    EXPECT_FALSE(setup::allow_users_write(u"\\\\.\\C:", 0x116, uint32_t(win::access_mode::grant), true));
}

TEST_F(data_dir_tasks, only_an_addon_folder_counts)
{
    EXPECT_FALSE(setup::find_addons(u"C:\\pkg"));
    // A file with a fitting name must not count, only a folder.
    put("pkg/__addon1", "a file");
    EXPECT_FALSE(setup::find_addons(u"C:\\pkg"));
    // The upper-case letters show that the prefix is compared without regard to case.
    std::filesystem::create_directories(host("pkg/__ADDON_wifi"));
    EXPECT_TRUE(setup::find_addons(u"C:\\pkg"));
    EXPECT_TRUE(setup::find_addons(u"C:\\pkg\\"));
    EXPECT_FALSE(setup::find_addons(u"C:\\nowhere"));
}

TEST_F(data_dir_tasks, path_macros_of_install_ini_entries)
{
    const std::u16string desktop = u"C:\\Users\\" + machine::user_name() + u"\\Desktop\\";
    struct row {
        std::u16string entry, expanded;
    };
    // A macro's folder ends in a backslash, and one that follows the macro in the entry is not
    // doubled, so the first two rows give the same path. An unknown variable stays as written, and
    // an entry without a macro is put below the data folder.
    const row rows[] = {
        {u"%DESKTOP%\\readme.txt", desktop + u"readme.txt"},
        {u"%desktop%readme.txt", desktop + u"readme.txt"},
        {u"%Desktop%", desktop},
        {u"%systemroot%", u"C:\\Windows\\"},
        {u"%SYSTEMROOT%\\Temp\\k.log", u"C:\\Windows\\Temp\\k.log"},
        {u"%TEMP%\\x", setup::temp_dir() + u"x"},
        {u"%ProgramData%\\Tumo\\x", u"C:\\ProgramData\\Tumo\\x"},
        {u"%no_such_variable%\\x", u"%no_such_variable%\\x"},
        {u"logs\\a.log", std::u16string(data_dir) + u"logs\\a.log"},
    };
    for (const row& r : rows)
        EXPECT_EQ(setup::expand_path_macros(data_dir, r.entry), r.expanded)
            << std::string(r.entry.begin(), r.entry.end());
    // A base folder without a trailing backslash gets one.
    EXPECT_EQ(setup::expand_path_macros(u"C:\\base", u"a.txt"), u"C:\\base\\a.txt");
}

}  // namespace
