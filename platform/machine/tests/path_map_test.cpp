// path_map_test.cpp: Windows paths on the machine root: forms, case
// matching, "..", and what is refused.
#include "platform/machine/path_map.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/machine/test_root.h"

namespace {

// Lays out small folder trees in temporary roots, maps Windows paths onto them and compares both
// the status and the resulting host path. The first three tests call map_path without a root, so
// each needs its test_root alive to point the process at the tree; the last one passes a root
// itself. Expected paths in the tables are written relative to the root, and for a refused row
// only the status is checked.
TEST(map_path, maps_forms_case_and_dots_and_refuses_bad_paths)
{
    machine::test_root root;
    // The spelling on disk decides for names that exist, so KORVALUNE\global.INI comes back as
    // Korvalune/Global.ini. Names that do not exist keep the spelling of the request, as in
    // Missing/Sub/File.TXT.
    std::filesystem::create_directories(root.path() / "c/ProgramData/Korvalune");
    std::ofstream(root.path() / "c/ProgramData/Korvalune/Global.ini") << "x";

    struct row {
        std::u16string in;
        nt::status st;
        std::string out;   // below the root
    };
    // Dots are resolved by depth: C:\a\b\..\..\ProgramData goes two down and two up and stays on
    // the drive, although a does not exist, while C:\a\..\..\etc\passwd climbs once more than it
    // went down and is denied. A bad name is refused even when a later ".." would drop it, as in
    // C:\bad<\..\x. The row with an embedded NUL gives its length, 6, because the literal alone
    // would end at the NUL.
    const row rows[] = {
        {u"C:\\ProgramData\\Korvalune\\Global.ini", nt::status::success, "c/ProgramData/Korvalune/Global.ini"},
        {u"c:\\programdata\\KORVALUNE\\global.INI", nt::status::success, "c/ProgramData/Korvalune/Global.ini"},
        {u"C:/ProgramData/korvalune/new file.txt", nt::status::success, "c/ProgramData/Korvalune/new file.txt"},
        {u"C:\\programdata\\Missing\\Sub\\File.TXT", nt::status::success, "c/ProgramData/Missing/Sub/File.TXT"},
        {u"C:\\", nt::status::success, "c"},
        {u"C:", nt::status::success, "c"},
        {u"D:\\Data\\x", nt::status::success, "d/Data/x"},
        {u"\\??\\C:\\ProgramData", nt::status::success, "c/ProgramData"},
        {u"\\DosDevices\\c:\\programdata", nt::status::success, "c/ProgramData"},
        {u"\\\\?\\C:\\ProgramData\\.\\Korvalune", nt::status::success, "c/ProgramData/Korvalune"},
        {u"C:\\\\ProgramData\\\\\\x", nt::status::success, "c/ProgramData/x"},
        {u"C:\\a\\b\\..\\..\\ProgramData", nt::status::success, "c/ProgramData"},
        {u"C:\\ProgramData\\Straße", nt::status::success, "c/ProgramData/Straße"},
        {u"C:\\...", nt::status::success, "c/..."},
        {u"C:\\..", nt::status::access_denied, ""},
        {u"C:\\a\\..\\..\\etc\\passwd", nt::status::access_denied, ""},
        {u"C:/x/../../..", nt::status::access_denied, ""},
        {u"\\??\\C:\\..\\..\\x", nt::status::access_denied, ""},
        {u"ProgramData\\x", nt::status::object_path_syntax_bad, ""},
        {u"..\\x", nt::status::object_path_syntax_bad, ""},
        {u"C:x", nt::status::object_path_syntax_bad, ""},
        {u"\\Windows", nt::status::object_path_syntax_bad, ""},
        {u"\\\\server\\share\\x", nt::status::object_path_syntax_bad, ""},
        {u"1:\\x", nt::status::object_path_syntax_bad, ""},
        {u"\\??\\", nt::status::object_path_syntax_bad, ""},
        {u"", nt::status::object_name_invalid, ""},
        {u"C:\\a<b", nt::status::object_name_invalid, ""},
        {u"C:\\a\\b:stream", nt::status::object_name_invalid, ""},
        {u"C:\\what?", nt::status::object_name_invalid, ""},
        {u"C:\\*.ini", nt::status::object_name_invalid, ""},
        {u"C:\\a|b", nt::status::object_name_invalid, ""},
        {u"C:\\\"q\"", nt::status::object_name_invalid, ""},
        {std::u16string(u"C:\\a\0b", 6), nt::status::object_name_invalid, ""},
        {u"C:\\tab\there", nt::status::object_name_invalid, ""},
        {u"C:\\bad<\\..\\x", nt::status::object_name_invalid, ""},
        {u"C:\\lone\xD800", nt::status::object_name_invalid, ""},
        {u"C:\\" + std::u16string(256, u'n'), nt::status::object_name_invalid, ""},
    };
    for (const row& r : rows) {
        // Cuts each UTF-16 unit to one char, which is good enough for a failure message but not
        // for comparing.
        std::string label(r.in.begin(), r.in.end());
        std::filesystem::path out;
        // A wrong status ends the whole test at this row, so the path check below can rely on r.st
        // being what map_path returned.
        ASSERT_EQ(machine::map_path(r.in, out), r.st) << label;
        if (nt::success(r.st)) {
            EXPECT_EQ(out, root.path() / r.out) << label;
        }
    }
}

TEST(map_path, picks_the_exact_name_before_another_case)
{
    machine::test_root root;
    // The three folders differ only in case, so this test needs a host file system that tells case
    // apart.
    std::filesystem::create_directories(root.path() / "c/Data");
    std::filesystem::create_directories(root.path() / "c/DATA");
    std::filesystem::create_directories(root.path() / "c/DaTa");
    std::filesystem::path out;
    ASSERT_EQ(machine::map_path(u"C:\\DATA", out), nt::status::success);
    EXPECT_EQ(out, root.path() / "c/DATA");
    // No folder is spelled "data", so the order of names decides: upper case letters sort before
    // lower case ones, which gives DATA, DaTa, Data.
    ASSERT_EQ(machine::map_path(u"C:\\data", out), nt::status::success);
    EXPECT_EQ(out, root.path() / "c/DATA");   // first of the others in name order
}

TEST(map_path, links_are_followed_only_below_the_root)
{
    machine::test_root root;
    const std::filesystem::path c = root.path() / "c";
    std::filesystem::create_directories(c / "ProgramData/Korvalune");
    std::filesystem::create_directories(root.path() / "d/Data");
    std::filesystem::create_symlink("/etc", c / "etc");
    // Seen from c, the first ".." is the root itself and the second already leaves it.
    std::filesystem::create_symlink("../../..", c / "up");
    std::filesystem::create_symlink("ProgramData/Korvalune", c / "kv");
    std::filesystem::create_symlink("../d/Data", c / "other");
    // A link to a link: C:\CHAIN\new\x.txt goes through chain and kv, matched without case, and
    // ends in c/ProgramData/Korvalune/new/x.txt.
    std::filesystem::create_symlink("kv", c / "chain");
    // The two links name each other, so following them has no end; the mapping must give up with
    // access denied.
    std::filesystem::create_symlink("loop2", c / "loop1");
    std::filesystem::create_symlink("loop1", c / "loop2");
    std::filesystem::create_symlink("ProgramData/../up", c / "via");
    // Here the drive folder itself is the link, so E:\etc\passwd is refused, while E: alone ends
    // at the link and maps to e.
    std::filesystem::create_symlink("/", root.path() / "e");
    std::filesystem::create_directories(root.path() / "security");
    std::filesystem::create_symlink("../security", c / "sec");
    std::filesystem::create_symlink("ProgramData/../../security", c / "sec2");
    // Leads to the root, which is neither outside nor a drive. What follows decides:
    // parent\d\Data\x lands on drive d and is accepted, parent\registry.db does not and is denied.
    std::filesystem::create_symlink("..", c / "parent");
    struct row {
        std::u16string in;
        nt::status st;
        std::string out;   // below the root
    };
    const row rows[] = {
        {u"C:\\etc\\passwd", nt::status::access_denied, ""},
        {u"C:\\ETC\\new.txt", nt::status::access_denied, ""},
        {u"C:\\up\\etc\\passwd", nt::status::access_denied, ""},
        {u"C:\\via\\etc", nt::status::access_denied, ""},
        {u"E:\\etc\\passwd", nt::status::access_denied, ""},
        {u"C:\\loop1\\x", nt::status::access_denied, ""},
        // The root's own folders beside the drives.
        {u"C:\\sec\\machine_key", nt::status::access_denied, ""},
        {u"C:\\sec2\\machine_key", nt::status::access_denied, ""},
        {u"C:\\parent\\security\\machine_key", nt::status::access_denied, ""},
        {u"C:\\parent\\registry.db", nt::status::access_denied, ""},
        {u"C:\\parent\\d\\Data\\x", nt::status::success, "d/Data/x"},
        {u"C:\\kv\\Global.ini", nt::status::success, "c/ProgramData/Korvalune/Global.ini"},
        {u"C:\\CHAIN\\new\\x.txt", nt::status::success, "c/ProgramData/Korvalune/new/x.txt"},
        {u"C:\\other\\x", nt::status::success, "d/Data/x"},
        // The last component is left as it is: callers do not follow it.
        {u"C:\\etc", nt::status::success, "c/etc"},
        {u"C:\\kv", nt::status::success, "c/kv"},
        {u"E:", nt::status::success, "e"},
    };
    for (const row& r : rows) {
        std::string label(r.in.begin(), r.in.end());
        std::filesystem::path out;
        ASSERT_EQ(machine::map_path(r.in, out), r.st) << label;
        if (nt::success(r.st)) {
            EXPECT_EQ(out, root.path() / r.out) << label;
        }
    }
}

TEST(map_path, uses_the_root_it_is_given)
{
    std::filesystem::path out;
    // No test_root exists here, so the result can only come from the root passed in.
    ASSERT_EQ(machine::map_path("/srv/m", u"C:\\Windows\\Temp\\a.tmp", out), nt::status::success);
    EXPECT_EQ(out, std::filesystem::path("/srv/m/c/Windows/Temp/a.tmp"));
}

}  // namespace
