// file_acl_test.cpp: one entry merged into a file's access list through the
// late-bound security calls, and the answer without them.
#include "common/security/file_acl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/dll/tests/fresh_static_bindings.h"
#include "platform/machine/test_root.h"
#include "platform/win32/file/file.h"
#include "platform/win32/security/advapi32_library.h"

namespace {

// Merges entries into the access list of a file under a test root and reads them back. The fixture
// opens one handle that may both read and change the list; the cases pass it to set_file_acl with
// the SID built here, and entries_of fetches the resulting list through the same handle. The case
// that removes ADVAPI32 registers it again before it ends.
win::sid users_sid()
{
    win::sid s;
    // Authority 5 with sub-authorities 32 and 545 reads S-1-5-32-545, the built-in Users group.
    s.identifier_authority[5] = 5;
    s.sub_authority_count = 2;
    s.sub_authority[0] = 32;
    s.sub_authority[1] = 545;
    return s;
}

// A failed query gives an empty list, just as a list without entries does.
std::vector<win::ace> entries_of(win::handle h)
{
    win::acl* dacl = nullptr;
    win::security_descriptor* sd = nullptr;
    std::vector<win::ace> out;
    if (win::get_security_info(h, win::se_object_type::file, win::dacl_security_information, nullptr, nullptr, &dacl,
                               nullptr, &sd) == 0)
        out = dacl->entries;
    // The list lies inside the descriptor, so its entries are copied out before this frees it.
    win::local_free(sd);
    return out;
}

struct file_acl : ::testing::Test {
    machine::test_root root;
    win::handle h = nullptr;
    file_acl()
    {
        win::add_advapi32_library();
        std::ofstream(root.path() / "c" / "f.htm") << "x";
        // Reading the list back needs read_control, and changing it needs write_dac.
        h = win::create_file_w(u"C:\\f.htm", win::read_control | win::write_dac, win::file_share_read, nullptr,
                               win::open_existing, 0, nullptr);
    }
    ~file_acl() override { win::close_handle(h); }
};

TEST_F(file_acl, grants_merge_into_one_entry_per_inheritance)
{
    ASSERT_NE(h, win::invalid_handle_value);
    win::sid users = users_sid();
    const uint32_t grant = uint32_t(win::access_mode::grant);
    ASSERT_TRUE(cl::set_file_acl(h, win::se_object_type::file, &users, 0x116, grant, true));
    ASSERT_TRUE(cl::set_file_acl(h, win::se_object_type::file, &users, 0x1, grant, true));
    // The first two grants share SID and inheritance and become one entry, 0x116 | 0x1 = 0x117.
    // This one does not inherit, so it stays apart with mask 0x2.
    ASSERT_TRUE(cl::set_file_acl(h, win::se_object_type::file, &users, 0x2, grant, false));
    const std::vector<win::ace> entries = entries_of(h);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mask, 0x117u);
    EXPECT_EQ(entries[0].flags, win::object_inherit_ace | win::container_inherit_ace);
    EXPECT_EQ(win::sid_to_string(entries[0].trustee), u"S-1-5-32-545");
    EXPECT_EQ(entries[1].mask, 0x2u);
    EXPECT_EQ(entries[1].flags, 0u);

    // A handle that may not change the list, and one that is no file.
    win::handle reader = win::create_file_w(u"C:\\f.htm", win::read_control, win::file_share_read, nullptr,
                                            win::open_existing, 0, nullptr);
    // This handle lacks write_dac, so the same grant is refused.
    EXPECT_FALSE(cl::set_file_acl(reader, win::se_object_type::file, &users, 0x4, grant, true));
    win::close_handle(reader);
    EXPECT_FALSE(cl::set_file_acl(nullptr, win::se_object_type::file, &users, 0x4, grant, true));
    EXPECT_EQ(entries_of(h).size(), 2u);
}

TEST_F(file_acl, without_the_security_library_nothing_changes)
{
    // Bindings resolved by an earlier case could still reach the library, so they start anew
    // before it is removed.
    dll_test::fresh_static_bindings fresh;
    ASSERT_TRUE(win::remove_virtual_library(win::system_library_path(u"ADVAPI32.DLL")));
    win::sid users = users_sid();
    EXPECT_FALSE(cl::set_file_acl(h, win::se_object_type::file, &users, 0x116, 1, true));
    win::add_advapi32_library();
    EXPECT_TRUE(entries_of(h).empty());
}

}  // namespace
