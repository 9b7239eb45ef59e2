// win_registry_test.cpp: the Win32 registry calls: predefined keys, value
// sizes and types, enumeration, deletion, and the same values seen through
// the kernel's native calls.
#include "platform/win32/registry/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"
#include "platform/nt/registry.h"
#include "platform/win32/file/error_map.h"

namespace {

// Each test gets a root object of its own. The first test relies on a fresh store, since it
// expects its key to be newly created.
struct win_registry : ::testing::Test {
    machine::test_root root;
};

TEST_F(win_registry, values_keep_their_type_and_size)
{
    win::hkey key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_local_machine, u"Software\\Tumo\\Korvalune", 0, nullptr, 0,
                                       win::key_all_access, nullptr, &key, &disposition),
              0);
    EXPECT_EQ(disposition, win::reg_created_new_key);
    const char16_t dir[] = u"C:\\Program Files\\Korvalune";
    // Registry sizes are in bytes and count the NUL here: 26 characters and the NUL make 27 * 2 =
    // 54.
    ASSERT_EQ(win::reg_set_value_ex_w(key, u"install_dir", 0, win::reg_sz, reinterpret_cast<const uint8_t*>(dir),
                                      sizeof dir),
              0);
    uint32_t type = 0, size = 0;
    // Without a data buffer the call succeeds and reports just type and size, which tells a caller
    // how much to allocate. The value name matches in another case.
    EXPECT_EQ(win::reg_query_value_ex_w(key, u"INSTALL_DIR", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(type, win::reg_sz);
    EXPECT_EQ(size, sizeof dir);
    uint8_t small[8];
    // size goes in as the room in the buffer, 8 bytes, and comes back as the 54 needed. It is set
    // again because the last call left 54 in it.
    size = sizeof small;
    EXPECT_EQ(win::reg_query_value_ex_w(key, u"install_dir", nullptr, &type, small, &size), int32_t(win::error_more_data));
    EXPECT_EQ(size, sizeof dir);
    EXPECT_EQ(win::reg_query_value_ex_w(key, u"missing", nullptr, &type, nullptr, &size),
              int32_t(win::error_file_not_found));
    win::reg_close_key(key);

    win::hkey reader = nullptr;
    ASSERT_EQ(win::reg_open_key_ex_w(win::hkey_local_machine, u"SOFTWARE\\tumo\\korvalune", 0, win::key_read, &reader), 0);
    uint32_t v = 5;
    // The right to set values is checked on the handle, and key_read does not include it. The
    // casts are there because the error codes are unsigned and the registry calls return a signed
    // status.
    EXPECT_EQ(win::reg_set_value_ex_w(reader, u"x", 0, win::reg_dword, reinterpret_cast<const uint8_t*>(&v), 4),
              int32_t(win::error_access_denied));
    win::reg_close_key(reader);
    EXPECT_EQ(win::reg_close_key(reader), int32_t(win::error_invalid_handle));
}

TEST_F(win_registry, current_user_and_classes_root_are_keys_of_the_store)
{
    win::hkey key = nullptr;
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_current_user, u"Software\\Tumo", 0, nullptr, 0, win::key_all_access,
                                       nullptr, &key, nullptr),
              0);
    win::reg_close_key(key);
    // The store is asked directly, by full native path, so the check does not go through the
    // predefined keys that made the key. The key outlives its handle, closed just before.
    std::shared_ptr<machine::registry_store> store = machine::registry();
    machine::key_id id;
    EXPECT_EQ(store->open_key(machine::no_key, machine::current_user_path() + u"\\Software\\Tumo", id),
              nt::status::success);
    // The classes root has no tree of its own: the new key has to turn up under the machine's
    // SOFTWARE\Classes.
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_classes_root, u".kvl", 0, nullptr, 0, win::key_all_access, nullptr,
                                       &key, nullptr),
              0);
    win::reg_close_key(key);
    EXPECT_EQ(store->open_key(machine::no_key, u"\\Registry\\Machine\\SOFTWARE\\Classes\\.kvl", id),
              nt::status::success);
}

TEST_F(win_registry, enumeration_and_deletion)
{
    win::hkey key = nullptr, sub = nullptr;
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_local_machine, u"Software\\E", 0, nullptr, 0, win::key_all_access,
                                       nullptr, &key, nullptr),
              0);
    ASSERT_EQ(win::reg_create_key_ex_w(key, u"child", 0, nullptr, 0, win::key_all_access, nullptr, &sub, nullptr), 0);
    win::reg_close_key(sub);
    char16_t name[4];
    uint32_t length = 4;
    EXPECT_EQ(win::reg_enum_key_ex_w(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              int32_t(win::error_more_data));   // "child" and its NUL need 6
    // Set again because the length is both input and output, and the call before may have changed
    // it.
    length = 4;
    // The one subkey is at index 0, so index 1 is past the end. This error is what ends an
    // enumeration loop.
    EXPECT_EQ(win::reg_enum_key_ex_w(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              int32_t(win::error_no_more_items));
    // A key is not deleted together with its subkeys, so the child has to go first.
    EXPECT_EQ(win::reg_delete_key_w(win::hkey_local_machine, u"Software\\E"), int32_t(win::error_access_denied));
    EXPECT_EQ(win::reg_delete_key_w(key, u"child"), 0);
    // Starts at 9 so that the zero expected below must have been written by the call.
    uint32_t sub_keys = 9;
    EXPECT_EQ(win::reg_query_info_key_w(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(sub_keys, 0u);
    EXPECT_EQ(win::reg_delete_key_ex_w(key, u"", 0, 0), 0);   // the key itself
    win::reg_close_key(key);
}

TEST_F(win_registry, the_native_calls_see_the_same_values)
{
    // Written by the kernel's calls ...
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Korvalune";
    // Both lengths are in bytes and leave out the NUL, so the character count is doubled. The
    // structure points into path, which must stay alive and unchanged while it is used.
    nt::unicode_string us{uint16_t(path.size() * 2), uint16_t(path.size() * 2), path.data()};
    nt::object_attributes oa{nullptr, &us, nt::obj_case_insensitive | nt::obj_kernel_handle};
    nt::handle k = nullptr;
    ASSERT_EQ(nt::create_key(&k, nt::key_all_access, oa, 0, nullptr, 0, nullptr), nt::status::success);
    std::u16string value = u"dont_load";
    nt::unicode_string vn{uint16_t(value.size() * 2), uint16_t(value.size() * 2), value.data()};
    uint32_t one = 1;
    ASSERT_EQ(nt::set_value_key(k, &vn, 0, win::reg_dword, &one, 4), nt::status::success);
    // ... read by the Win32 ones, changed there, and read back.
    win::hkey key = nullptr;
    ASSERT_EQ(win::reg_open_key_ex_w(win::hkey_local_machine, u"SYSTEM\\CurrentControlSet\\Services\\Korvalune", 0,
                                     win::key_all_access, &key),
              0);
    uint32_t got = 0, size = 4, type = 0;
    EXPECT_EQ(win::reg_query_value_ex_w(key, u"dont_load", nullptr, &type, reinterpret_cast<uint8_t*>(&got), &size), 0);
    EXPECT_EQ(got, 1u);
    uint32_t zero = 0;
    EXPECT_EQ(win::reg_set_value_ex_w(key, u"dont_load", 0, win::reg_dword, reinterpret_cast<const uint8_t*>(&zero), 4), 0);
    win::reg_close_key(key);
    // Partial information is a fixed header followed by the data, here a 4-byte number.
    uint8_t record[nt::key_value_partial_header + 4];
    uint32_t need = 0;
    ASSERT_EQ(nt::query_value_key(k, &vn, nt::key_value_information_class::partial, record, sizeof record, &need),
              nt::status::success);
    // memcpy is used because the data may not be aligned for a uint32_t inside the byte array. got
    // still held 1, so a 0 shows the change made through Win32.
    std::memcpy(&got, record + nt::key_value_partial_header, 4);
    EXPECT_EQ(got, 0u);
    nt::close(k);
}

}  // namespace
