// dial_up_test.cpp: the dial-up entry listing: a system without the Remote
// Access Service, and an enumeration that asks for more room.
#include "common/net/dial_up.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/test_root.h"
#include "platform/win32/module/virtual_library.h"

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

// An enumeration that holds a list of entries and tells the size it needs.
struct fake_book {
    static inline std::vector<std::pair<std::u16string, uint32_t>> entries;
    static inline std::vector<uint32_t> sizes_asked;
    static inline uint32_t fail_with = 0;
    static inline bool always_too_small = false;

    static uint32_t enumerate(const char16_t*, const char16_t* phone_book, cl::ras_entry_name* out, uint32_t* bytes,
                              uint32_t* count)
    {
        sizes_asked.push_back(*bytes);
        if (out[0].size != sizeof(cl::ras_entry_name))
            return 632;   // ERROR_INVALID_SIZE
        if (fail_with)
            return fail_with;
        const uint32_t needed = uint32_t(entries.size() * sizeof(cl::ras_entry_name));
        if (always_too_small || *bytes < needed) {
            *bytes = always_too_small ? *bytes + 1 : needed;
            return 603;
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            out[i].size = sizeof(cl::ras_entry_name);
            std::memcpy(out[i].entry_name, entries[i].first.c_str(), (entries[i].first.size() + 1) * 2);
            out[i].flags = entries[i].second;
            const std::u16string path = phone_book ? phone_book : u"C:\\default.pbk";
            std::memcpy(out[i].phone_book_path, path.c_str(), (path.size() + 1) * 2);
        }
        *count = uint32_t(entries.size());
        return 0;
    }
    // The same with the library export's parameter types, as the programs
    // call RasEnumEntriesW once they have bound it.
    static uint32_t exported(const char16_t* reserved, const char16_t* phone_book, void* out, uint32_t* bytes,
                             uint32_t* count)
    {
        return enumerate(reserved, phone_book, static_cast<cl::ras_entry_name*>(out), bytes, count);
    }

    static void reset()
    {
        entries.clear();
        sizes_asked.clear();
        fail_with = 0;
        always_too_small = false;
    }
};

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
    EXPECT_EQ(cl::ras_entry_names(record, fake_book::enumerate, list, u"C:\\book.pbk"), 0u);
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
    EXPECT_EQ(cl::ras_entry_names(record, fake_book::enumerate, list, nullptr), 0u);
    EXPECT_TRUE(list.empty());

    fake_book::reset();
    fake_book::always_too_small = true;
    EXPECT_EQ(cl::ras_entry_names(record, fake_book::enumerate, list, nullptr), 603u);
    EXPECT_EQ(fake_book::sizes_asked.size(), 5u);
    EXPECT_TRUE(list.empty());

    fake_book::reset();
    fake_book::entries = {{u"x", 0}};
    fake_book::fail_with = 623;   // ERROR_CANNOT_FIND_PHONEBOOK_ENTRY
    EXPECT_EQ(cl::ras_entry_names(record, fake_book::enumerate, list, nullptr), 623u);
    EXPECT_TRUE(list.empty());

    // Checked but without the enumeration function.
    cl::ras_functions missing;
    missing.present[5] = 1;
    fake_book::reset();
    EXPECT_EQ(cl::ras_entry_names(missing, fake_book::enumerate, list, nullptr), 120u);
    EXPECT_TRUE(fake_book::sizes_asked.empty());
}

// The library present (a virtual RASAPI32.DLL in the system folder): the probe
// finds its functions and the list comes from its RasEnumEntriesW, bound late.
TEST(ras_entry_names, with_the_service_lists_the_entries_of_its_enumeration)
{
    machine::test_root root;
    fake_book::reset();
    fake_book::entries = {{u"Office", 1}, {u"Home", 0}};
    void* const some_function = reinterpret_cast<void*>(&fake_book::exported);
    const std::vector<win::virtual_export> exports = {{"RasEnumEntriesA", some_function},
                                                      {"RasSetCredentialsW", some_function},
                                                      {"RasEnumEntriesW", some_function}};
    // The probe loads the bare name, the late binding the system folder's
    // file: the module stand-in does not search folders, so both are added.
    win::add_virtual_library(u"RASAPI32.DLL", exports);
    win::add_virtual_library(win::system_library_path(u"RASAPI32.DLL"), exports);
    cl::ras_function_record = cl::ras_functions();
    // The library and the probe's record go again at the end, so that the
    // tests after this one see the system without the service.
    struct without_the_service_after {
        ~without_the_service_after()
        {
            win::remove_virtual_library(u"RASAPI32.DLL");
            win::remove_virtual_library(win::system_library_path(u"RASAPI32.DLL"));
            cl::ras_function_record = cl::ras_functions();
        }
    } restore;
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
