// key_security_test.cpp: SIDs, merging explicit entries into an access list,
// and the access list of a key, a file or a folder read and written through
// its handle.
#include "platform/win32/registry/key_security.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/test_root.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"

namespace {

// Owns a SID that allocate_and_initialize_sid writes through &holder.s. The destructor also runs
// when an assertion ends the test early, and after a refused call, where s is still null. A copy
// would hold the same pointer and free it twice.
struct sid_holder {
    win::sid* s = nullptr;
    ~sid_holder() { win::free_sid(s); }
};

// Appends each number at sub_authority_count, so that count has to start at zero and the list has
// to fit the array; neither is checked here. make_sid({32, 545}) gives S-1-5-32-545 and
// make_sid({0}, 1) gives S-1-1-0.
win::sid make_sid(std::initializer_list<uint32_t> subs, uint8_t authority = 5)
{
    win::sid s;
    // The identifier authority is six bytes, most significant first, so a value below 256 goes in
    // the last one.
    s.identifier_authority[5] = authority;
    for (uint32_t v : subs) s.sub_authority[s.sub_authority_count++] = v;
    return s;
}

std::string text_of(const win::sid& s)
{
    std::u16string t = win::sid_to_string(s);
    return std::string(t.begin(), t.end());
}

// An access list as "allow S-1-5-32-545 0x80000000 3; deny ..." for tables.
std::string list_text(const win::acl& a)
{
    std::string out;
    for (const win::ace& e : a.entries) {
        if (!out.empty()) out += "; ";
        out += e.type == win::access_allowed_ace_type ? "allow " : "deny ";
        char mask[16];
        std::snprintf(mask, sizeof mask, "%#x", e.mask);
        out += text_of(e.trustee) + " " + mask + " " + std::to_string(e.flags);
    }
    return out;
}

TEST(sid, built_by_authority_and_written_as_text)
{
    sid_holder users;
    ASSERT_TRUE(win::allocate_and_initialize_sid(&win::security_nt_authority, 2, win::security_builtin_domain_rid,
                                                 win::domain_alias_rid_users, 0, 0, 0, 0, 0, 0, &users.s));
    EXPECT_EQ(text_of(*users.s), "S-1-5-32-545");
    sid_holder none;
    // This call takes one to eight numbers, so 0 here and 9 below are refused, and the pointer
    // stays null.
    EXPECT_FALSE(win::allocate_and_initialize_sid(&win::security_nt_authority, 0, 0, 0, 0, 0, 0, 0, 0, 0, &none.s));
    EXPECT_EQ(none.s, nullptr);
    EXPECT_FALSE(win::allocate_and_initialize_sid(&win::security_nt_authority, 9, 0, 0, 0, 0, 0, 0, 0, 0, &none.s));
    EXPECT_EQ(text_of(make_sid({18})), "S-1-5-18");
}

// Each row applies one entry to the same two-entry list and compares the whole result, so the
// order of the entries is checked too.
TEST(set_entries_in_acl, each_mode_merges_as_documented)
{
    win::sid users = make_sid({32, 545}), system = make_sid({18}), world = make_sid({0}, 1);
    win::acl start;
    start.entries = {{win::access_allowed_ace_type, 0, 0x1, users}, {win::access_allowed_ace_type, 0, 0xF003F, system}};
    struct row {
        const char* what;
        win::access_mode mode;
        const win::sid* who;
        uint32_t mask, inheritance;
        std::string expected;
    };
    // The first row gives 0x1 | 0x80000000 = 0x80000001, because the inheritance matches the old
    // entry. The second has 3 against 0 and stays separate. A set entry removes the old one and
    // goes to the end. The deny comes first because Windows walks a list in order, and an earlier
    // allow could settle the request before it.
    const row rows[] = {
        {"grant adds to the trustee's entry", win::access_mode::grant, &users, 0x80000000, 0,
         "allow S-1-5-32-545 0x80000001 0; allow S-1-5-18 0xf003f 0"},
        {"grant with other inheritance is an entry of its own", win::access_mode::grant, &users, 0x2, 3,
         "allow S-1-5-32-545 0x1 0; allow S-1-5-18 0xf003f 0; allow S-1-5-32-545 0x2 3"},
        {"set replaces what the trustee had", win::access_mode::set, &users, 0x80000002, 3,
         "allow S-1-5-18 0xf003f 0; allow S-1-5-32-545 0x80000002 3"},
        {"deny goes in front", win::access_mode::deny, &world, 0x2, 0,
         "deny S-1-1-0 0x2 0; allow S-1-5-32-545 0x1 0; allow S-1-5-18 0xf003f 0"},
        {"revoke removes the trustee's entries", win::access_mode::revoke, &system, 0, 0,
         "allow S-1-5-32-545 0x1 0"},
        {"a new trustee is appended", win::access_mode::grant, &world, 0x20019, 0,
         "allow S-1-5-32-545 0x1 0; allow S-1-5-18 0xf003f 0; allow S-1-1-0 0x20019 0"},
    };
    for (const row& r : rows) {
        win::explicit_access_w e;
        e.access_permissions = r.mask;
        e.mode = r.mode;
        e.inheritance = r.inheritance;
        // In the SID form this field carries a SID pointer, not text. The rows leave the form at
        // its default and rely on that being the SID form.
        e.trustee.name = const_cast<win::sid*>(r.who);
        win::acl* merged = nullptr;
        // start is shared by all rows, so the call has to leave it unchanged and return a new
        // list, which the caller frees.
        ASSERT_EQ(win::set_entries_in_acl_w(1, &e, &start, &merged), 0u) << r.what;
        EXPECT_EQ(list_text(*merged), r.expected) << r.what;
        win::local_free(merged);
    }
    // Without an old list the entries make a new one; trustees by name and
    // unknown modes are refused.
    win::explicit_access_w e;
    e.access_permissions = 0x1;
    e.mode = win::access_mode::grant;
    e.trustee.name = &users;
    win::acl* made = nullptr;
    ASSERT_EQ(win::set_entries_in_acl_w(1, &e, nullptr, &made), 0u);
    EXPECT_EQ(list_text(*made), "allow S-1-5-32-545 0x1 0");
    win::local_free(made);
    e.trustee.form = win::trustee_form::is_name;
    EXPECT_EQ(win::set_entries_in_acl_w(1, &e, nullptr, &made), win::error_invalid_parameter);
    // made still held the address of the freed list before the call, so null shows that a refusal
    // clears the output pointer.
    EXPECT_EQ(made, nullptr);
    e.trustee.form = win::trustee_form::is_sid;
    e.mode = win::access_mode(9);
    EXPECT_EQ(win::set_entries_in_acl_w(1, &e, nullptr, &made), win::error_invalid_parameter);
}

// googletest builds a new fixture for each test, so each has its own root object. The c folder
// below it is what Win32 paths see as C:, which lets the tests prepare and inspect files from the
// host side.
struct key_security : ::testing::Test {
    machine::test_root root;
};

TEST_F(key_security, a_key_keeps_its_list_and_handles_need_their_rights)
{
    win::hkey key = nullptr;
    // HKLM\SOFTWARE\Classes is the key behind hkey_classes_root, so the later opens through that
    // root reach this same key, in another case.
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_local_machine, u"SOFTWARE\\Classes\\CLSID\\x", 0, nullptr, 0,
                                       win::key_all_access, nullptr, &key, nullptr), 0);
    win::acl* dacl = nullptr;
    win::security_descriptor* sd = nullptr;
    ASSERT_EQ(win::get_security_info(key, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                                     nullptr, &dacl, nullptr, &sd), 0u);
    ASSERT_NE(dacl, nullptr);
    EXPECT_TRUE(dacl->entries.empty());   // the default access
    // Only the descriptor is freed, because dacl points into it. After this dacl must not be read
    // until another call has set it.
    win::local_free(sd);

    win::acl list;
    // The mask has to come back as 0x80000002, so its top bit is stored as given and not
    // translated into other rights.
    list.entries = {{win::access_allowed_ace_type, 3, 0x80000002, make_sid({32, 545})}};
    ASSERT_EQ(win::set_security_info(key, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                                     nullptr, &list, nullptr), 0u);
    // Read back through another handle of the same key.
    win::hkey reader = nullptr;
    // key_read contains read_control but not write_dac, so this handle can read the list and is
    // refused when it tries to set one.
    ASSERT_EQ(win::reg_open_key_ex_w(win::hkey_classes_root, u"clsid\\X", 0, win::key_read, &reader), 0);
    ASSERT_EQ(win::get_security_info(reader, win::se_object_type::registry_key, win::dacl_security_information,
                                     nullptr, nullptr, &dacl, nullptr, &sd), 0u);
    EXPECT_EQ(list_text(*dacl), "allow S-1-5-32-545 0x80000002 3");
    win::local_free(sd);

    // Reading the list needs read_control, writing it write_dac.
    win::hkey bare = nullptr;
    ASSERT_EQ(win::reg_open_key_ex_w(win::hkey_classes_root, u"clsid\\X", 0, win::key_query_value, &bare), 0);
    EXPECT_EQ(win::get_security_info(bare, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                                     nullptr, &dacl, nullptr, &sd), win::error_access_denied);
    // sd still pointed at the freed descriptor, so null here shows that the failed call cleared
    // it.
    EXPECT_EQ(sd, nullptr);
    EXPECT_EQ(win::set_security_info(reader, win::se_object_type::registry_key, win::dacl_security_information,
                                     nullptr, nullptr, &list, nullptr), win::error_access_denied);
    // Only a discretionary list is kept, and a key handle is no file.
    EXPECT_EQ(win::get_security_info(key, win::se_object_type::file, win::dacl_security_information, nullptr, nullptr,
                                     &dacl, nullptr, &sd), win::error_invalid_handle);
    // An object type that is not handled is a bad parameter, while a handled type with the wrong
    // kind of handle, as just above, is a bad handle.
    EXPECT_EQ(win::get_security_info(key, win::se_object_type::service, win::dacl_security_information, nullptr,
                                     nullptr, &dacl, nullptr, &sd), win::error_invalid_parameter);
    EXPECT_EQ(win::set_security_info(key, win::se_object_type::registry_key, 1, nullptr, nullptr, &list, nullptr),
              win::error_invalid_parameter);
    // A deleted key answers for its handle.
    ASSERT_EQ(win::reg_delete_key_w(win::hkey_classes_root, u"CLSID\\x"), 0);
    // The handle is still open, so the error names the deleted key instead of an invalid handle,
    // and the handle still has to be closed below.
    EXPECT_EQ(win::get_security_info(key, win::se_object_type::registry_key, win::dacl_security_information, nullptr,
                                     nullptr, &dacl, nullptr, &sd), win::error_key_deleted);
    for (win::hkey h : {key, reader, bare}) win::reg_close_key(h);
}

// The list of a file through a handle; "" when it cannot be read, else its
// text as list_text has it ("-" for an empty list).
std::string file_list(win::handle h, win::se_object_type type = win::se_object_type::file, uint32_t* error = nullptr)
{
    win::acl* dacl = nullptr;
    win::security_descriptor* sd = nullptr;
    const uint32_t e = win::get_security_info(h, type, win::dacl_security_information, nullptr, nullptr, &dacl,
                                              nullptr, &sd);
    if (error) *error = e;
    if (e) return "";
    // The text is built before local_free because dacl lies inside the descriptor.
    const std::string text = dacl->entries.empty() ? "-" : list_text(*dacl);
    win::local_free(sd);
    return text;
}

std::string stored_text(const std::filesystem::path& host)
{
    // A value over 512 bytes makes getxattr fail, which gives the same empty string as a missing
    // attribute. The record checked with this is far shorter.
    char buffer[512];
    const ssize_t n = ::getxattr(host.c_str(), "user.korvalune.access", buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, size_t(n));
}

TEST_F(key_security, a_file_keeps_its_list_with_it_and_handles_need_their_rights)
{
    const std::filesystem::path host = root.path() / "c" / "d" / "f.txt";
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "data";
    const auto mode_before = std::filesystem::status(host).permissions();
    // Sharing allows reading, writing and deleting because three handles to the file are held at
    // once.
    auto open = [](const char16_t* path, uint32_t access, uint32_t flags = 0) {
        return win::create_file_w(path, access, win::file_share_read | win::file_share_write | win::file_share_delete,
                                  nullptr, win::open_existing, flags, nullptr);
    };
    win::handle owner = open(u"C:\\d\\f.txt", win::read_control | win::write_dac);
    ASSERT_NE(owner, win::invalid_handle_value);
    EXPECT_EQ(file_list(owner), "-");   // the default access

    win::acl list;
    list.entries = {{win::access_allowed_ace_type, 3, 0x116, make_sid({32, 545})},
                    {win::access_denied_ace_type, 0, 0x10000, make_sid({21, 7, 8, 9, 1001})}};
    ASSERT_EQ(win::set_security_info(owner, win::se_object_type::file, win::dacl_security_information, nullptr,
                                     nullptr, &list, nullptr), 0u);
    // The record has one line per entry, in list order: type, flags, mask, SID. Unlike in
    // list_text, the flags come before the mask and are hexadecimal.
    EXPECT_EQ(stored_text(host), "allow 0x3 0x116 S-1-5-32-545\ndeny 0x0 0x10000 S-1-5-21-7-8-9-1001\n");
    EXPECT_EQ(std::filesystem::status(host).permissions(), mode_before);   // host permissions stay
    win::handle reader = open(u"c:\\D\\F.TXT", win::generic_read);   // read control comes with generic read
    EXPECT_EQ(file_list(reader, win::se_object_type::kernel_object),
              "allow S-1-5-32-545 0x116 3; deny S-1-5-21-7-8-9-1001 0x10000 0");

    // Reading the list needs read_control, writing it write_dac.
    win::handle bare = open(u"C:\\d\\f.txt", win::file_read_data);
    uint32_t error = 0;
    EXPECT_EQ(file_list(bare, win::se_object_type::file, &error), "");
    EXPECT_EQ(error, win::error_access_denied);
    EXPECT_EQ(win::set_security_info(reader, win::se_object_type::file, win::dacl_security_information, nullptr,
                                     nullptr, &list, nullptr), win::error_access_denied);
    for (win::handle h : {owner, reader, bare}) win::close_handle(h);

    // The list goes with a rename and away with the file.
    ASSERT_TRUE(win::move_file_w(u"C:\\d\\f.txt", u"C:\\d\\g.txt"));
    // The list travels because an extended attribute belongs to the file and not to its name.
    win::handle moved = open(u"C:\\d\\g.txt", win::read_control);
    EXPECT_EQ(file_list(moved), "allow S-1-5-32-545 0x116 3; deny S-1-5-21-7-8-9-1001 0x10000 0");
    win::close_handle(moved);
    ASSERT_TRUE(win::delete_file_w(u"C:\\d\\g.txt"));
    // The new file takes the old name on purpose: a list kept by path would show up again here.
    std::ofstream(host.parent_path() / "g.txt") << "new";
    moved = open(u"C:\\d\\g.txt", win::read_control);
    EXPECT_EQ(file_list(moved), "-");
    win::close_handle(moved);
}

TEST_F(key_security, folders_and_read_only_files_take_a_list_and_bad_records_are_refused)
{
    std::filesystem::create_directories(root.path() / "c" / "folder");
    // Win32 opens a folder only when the backup semantics flag is given.
    win::handle folder = win::create_file_w(u"C:\\folder", win::read_control | win::write_dac, win::file_share_read,
                                            nullptr, win::open_existing, win::file_flag_backup_semantics, nullptr);
    ASSERT_NE(folder, win::invalid_handle_value);
    win::acl list;
    list.entries = {{win::access_allowed_ace_type, 3, 0x116, make_sid({32, 545})}};
    EXPECT_EQ(win::set_security_info(folder, win::se_object_type::file, win::dacl_security_information, nullptr,
                                     nullptr, &list, nullptr), 0u);
    EXPECT_EQ(file_list(folder), "allow S-1-5-32-545 0x116 3");
    // To a reader, setting an empty list looks the same as never having set one.
    win::acl none;
    EXPECT_EQ(win::set_security_info(folder, win::se_object_type::file, win::dacl_security_information, nullptr,
                                     nullptr, &none, nullptr), 0u);
    EXPECT_EQ(file_list(folder), "-");
    win::close_handle(folder);

    const std::filesystem::path host = root.path() / "c" / "ro.txt";
    std::ofstream(host) << "r";
    ASSERT_TRUE(win::set_file_attributes_w(u"C:\\ro.txt", win::file_attribute_readonly));
    // The read-only attribute stands in the way of data writes but not of write_dac, so this open
    // has to succeed.
    win::handle ro = win::create_file_w(u"C:\\ro.txt", win::read_control | win::write_dac, win::file_share_read,
                                        nullptr, win::open_existing, 0, nullptr);
    ASSERT_NE(ro, win::invalid_handle_value);
    EXPECT_EQ(win::set_security_info(ro, win::se_object_type::file, win::dacl_security_information, nullptr, nullptr,
                                     &list, nullptr), 0u);
    EXPECT_EQ(file_list(ro), "allow S-1-5-32-545 0x116 3");
    EXPECT_EQ(win::get_file_attributes_w(u"C:\\ro.txt") & win::file_attribute_readonly, win::file_attribute_readonly);

    // A record that this layer did not write does not read as a list.
    for (const char* bad : {"allow 0x3 0x116 S-1-5-32-545", "allow 0x3 0x116\n", "grant 0x3 0x116 S-1-5-32-545\n",
                            "allow 0x100 0x116 S-1-5-32-545\n", "allow 0x3 0x116 S-1-5-32-545 x\n",
                            "allow 3 0x116 S-1-5-32-545\n", "allow 0x3 0x1G S-1-5-32-545\n"}) {
        // Each record departs from a valid line in one way: no final newline, no SID, an unknown
        // type word, flags too large for one byte (0x100 is 256), an extra field, a number without
        // 0x, a digit that is not hexadecimal. It is written past the open handle, so each read
        // has to fetch the attribute anew.
        ASSERT_EQ(::setxattr(host.c_str(), "user.korvalune.access", bad, std::strlen(bad), 0), 0);
        uint32_t error = 0;
        EXPECT_EQ(file_list(ro, win::se_object_type::file, &error), "") << bad;
        // A damaged record has its own error, so it is not mistaken for the empty list of default
        // access.
        EXPECT_EQ(error, win::error_invalid_security_descr) << bad;
    }
    win::close_handle(ro);

    // A volume keeps no list; an oversize list is refused.
    win::handle volume = win::create_file_w(u"\\\\.\\C:", win::read_control, win::file_share_read, nullptr,
                                            win::open_existing, 0, nullptr);
    ASSERT_NE(volume, win::invalid_handle_value);
    uint32_t error = 0;
    // The handle is valid and has read_control, so the error comes from the kind of object and not
    // from a missing right.
    EXPECT_EQ(file_list(volume, win::se_object_type::kernel_object, &error), "");
    EXPECT_EQ(error, win::error_invalid_handle);
    win::close_handle(volume);
    std::ofstream(root.path() / "c" / "big.txt") << "b";
    win::handle big = win::create_file_w(u"C:\\big.txt", win::write_dac, win::file_share_read, nullptr,
                                         win::open_existing, 0, nullptr);
    win::acl many;
    // In the stored form each entry is "allow 0x0 0x1 S-1-5-21-1-2-3-4" and a newline, 31 bytes,
    // so the whole list would take 31,000.
    many.entries.assign(1000, {win::access_allowed_ace_type, 0, 1, make_sid({21, 1, 2, 3, 4})});
    EXPECT_EQ(win::set_security_info(big, win::se_object_type::file, win::dacl_security_information, nullptr, nullptr,
                                     &many, nullptr), win::error_invalid_parameter);
    win::close_handle(big);
}

}  // namespace
