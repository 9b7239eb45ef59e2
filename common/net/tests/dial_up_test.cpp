// dial_up_test.cpp: the dial-up entry listing: a system without the Remote
// Access Service, and an enumeration that asks for more room.
#include "common/net/dial_up.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/tests/fake_rasapi.h"
#include "platform/machine/test_root.h"

namespace {

TEST(ras_entry_names, without_the_service_lists_nothing_and_probes_once)
{
    std::deque<cl::ras_entry> list(2);
    EXPECT_EQ(cl::ras_entry_names(list, nullptr), 120u);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(cl::ras_function_record.present[5], 1);
    EXPECT_EQ(cl::ras_function_record.present[2], 0);

    // A failed probe leaves the function bytes as they were.
    cl::ras_functions record;
    record.present[0] = record.present[3] = 1;
    EXPECT_EQ(cl::ras_probe_functions(record), 0);
    EXPECT_EQ(record.present[0], 1);
    EXPECT_EQ(record.present[3], 1);
    EXPECT_EQ(record.present[5], 1);
}

// The test's remote-access library: its enumeration is called directly
// or through the virtual library.
using fake_book = ras_test::fake_rasapi;

cl::ras_functions bound_record()
{
    cl::ras_functions r;
    r.present[2] = r.present[5] = 1;
    return r;
}

TEST(ras_entry_names, enumeration_grows_its_buffer_to_the_size_reported)
{
    fake_book::reset();
    fake_book::entries = {{u"Provider A", 0}, {u"Provider B", 1}, {u"Backup", 0}};
    cl::ras_functions record = bound_record();
    std::deque<cl::ras_entry> list;
    EXPECT_EQ(cl::ras_entry_names(record, fake_book::enumerate_entries, list, u"C:\\book.pbk"), 0u);
    EXPECT_EQ(fake_book::sizes_asked, (std::vector<uint32_t>{1048, 3 * 1048}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, u"Provider A");
    EXPECT_EQ(list[1].name, u"Provider B");
    EXPECT_EQ(list[1].flags, 1u);
    EXPECT_EQ(list[2].name, u"Backup");
    EXPECT_EQ(list[2].phone_book, u"C:\\book.pbk");
}

TEST(ras_entry_names, no_entries_and_the_failures)
{
    cl::ras_functions record = bound_record();
    std::deque<cl::ras_entry> list(1);

    fake_book::reset();
    EXPECT_EQ(cl::ras_entry_names(record, fake_book::enumerate_entries, list, nullptr), 0u);
    EXPECT_TRUE(list.empty());

    fake_book::reset();
    fake_book::entries_always_too_small = true;
    EXPECT_EQ(cl::ras_entry_names(record, fake_book::enumerate_entries, list, nullptr), 603u);
    EXPECT_EQ(fake_book::sizes_asked.size(), 5u);
    EXPECT_TRUE(list.empty());

    fake_book::reset();
    fake_book::entries = {{u"x", 0}};
    fake_book::entries_fail_with = 623;   // ERROR_CANNOT_FIND_PHONEBOOK_ENTRY
    EXPECT_EQ(cl::ras_entry_names(record, fake_book::enumerate_entries, list, nullptr), 623u);
    EXPECT_TRUE(list.empty());

    // Checked but without the enumeration function.
    cl::ras_functions missing;
    missing.present[5] = 1;
    fake_book::reset();
    EXPECT_EQ(cl::ras_entry_names(missing, fake_book::enumerate_entries, list, nullptr), 120u);
    EXPECT_TRUE(fake_book::sizes_asked.empty());
}

// The library present (a virtual RASAPI32.DLL in the system folder): the probe
// finds its functions and the list comes from its RasEnumEntriesW, bound late.
TEST(ras_entry_names, with_the_service_lists_the_entries_of_its_enumeration)
{
    machine::test_root root;
    // The library and the probe's record go again at the end, so that the
    // tests after this one see the system without the service.
    fake_book library;
    fake_book::entries = {{u"Office", 1}, {u"Home", 0}};
    std::deque<cl::ras_entry> list;
    EXPECT_EQ(cl::ras_entry_names(list, u"C:\\office.pbk"), 0u);
    EXPECT_EQ(cl::ras_function_record.present[5], 1);
    EXPECT_EQ(cl::ras_function_record.present[2], 1);
    EXPECT_EQ(cl::ras_function_record.present[4], 1);
    EXPECT_EQ(cl::ras_function_record.present[0], 0);
    EXPECT_EQ(fake_book::sizes_asked, (std::vector<uint32_t>{1048, 2 * 1048}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, u"Office");
    EXPECT_EQ(list[0].flags, 1u);
    EXPECT_EQ(list[1].name, u"Home");
    EXPECT_EQ(list[1].phone_book, u"C:\\office.pbk");
}

}  // namespace
