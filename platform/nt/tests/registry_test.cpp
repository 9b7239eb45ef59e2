// registry_test.cpp: the native registry calls: opening by absolute and
// relative paths, the information records and their buffer rules, access
// rights, enumeration and deletion.
#include "platform/nt/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"

namespace {

using nt::status;

// Drives the native registry calls through handles and checks their status codes, sizes and
// records. The fixture's open, set and query helpers turn string views into counted names that
// live just long enough for the call. Records come back as a fixed header followed by a name or
// data of varying length, so the tests copy the header alone and then read the bytes behind it.
// Closing handles is left to each test.
struct counted {
    std::u16string text;
    nt::unicode_string us;
    explicit counted(std::u16string_view s) : text(s)
    {
        // us points into text's own storage, so a counted has to stay where it was built. A copy
        // would keep pointing at the first object's characters, which dangle once that object is
        // gone.
        us.buffer = text.data();
        // Both lengths are in bytes and leave out the terminator: "SYSTEM" gives 12. The 16-bit
        // field limits a name to 32767 characters.
        us.length = us.maximum_length = uint16_t(text.size() * 2);
    }
};

struct registry_fixture : ::testing::Test {
    machine::test_root root;

    // A null parent means the path must be absolute; otherwise it is taken relative to that key.
    // disposition is passed on only when create is true, so a plain open leaves it untouched. oa
    // holds just a pointer to the name, which therefore has to outlive the call.
    status open(nt::handle& h, std::u16string_view path, uint32_t access, nt::handle parent = nullptr,
                bool create = false, uint32_t* disposition = nullptr)
    {
        counted name(path);
        nt::object_attributes oa{parent, &name.us, nt::obj_case_insensitive | nt::obj_kernel_handle};
        return create ? nt::create_key(&h, access, oa, 0, nullptr, nt::reg_option_non_volatile, disposition)
                      : nt::open_key(&h, access, oa);
    }
    status set(nt::handle h, std::u16string_view name, uint32_t type, const void* data, uint32_t size)
    {
        counted n(name);
        return nt::set_value_key(h, &n.us, 0, type, data, size);
    }
    // The buffer's current size is what the call is told it may fill, so callers size the vector
    // first; an empty one asks for the needed size alone.
    status query(nt::handle h, std::u16string_view name, nt::key_value_information_class cls,
                 std::vector<uint8_t>& buffer, uint32_t& need)
    {
        counted n(name);
        return nt::query_value_key(h, &n.us, cls, buffer.data(), uint32_t(buffer.size()), &need);
    }
};

TEST_F(registry_fixture, keys_open_by_absolute_and_relative_paths)
{
    nt::handle services = nullptr, key = nullptr;
    uint32_t disposition = 0;
    // Opened without create, so the fresh test root must already hold this key.
    ASSERT_EQ(open(services, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services", nt::key_all_access),
              status::success);
    EXPECT_EQ(open(key, u"Korvalune", nt::key_all_access, services, true, &disposition), status::success);
    EXPECT_EQ(disposition, nt::reg_created_new_key);
    nt::close(key);
    // The same name in other case has to find the existing key, even though create is set; the
    // disposition tells the two outcomes apart.
    EXPECT_EQ(open(key, u"KORVALUNE", nt::key_read, services, true, &disposition), status::success);
    EXPECT_EQ(disposition, nt::reg_opened_existing_key);
    nt::close(key);
    // Creation adds only the last part of a path: "Missing" does not exist, so "Below" cannot be
    // made under it. No handle results, so there is nothing to close.
    EXPECT_EQ(open(key, u"Missing\\Below", nt::key_all_access, services, true), status::object_name_not_found);
    EXPECT_EQ(open(key, u"\\registry\\machine\\system\\currentcontrolset\\services\\korvalune", nt::key_read),
              status::success);
    nt::close(key);
    EXPECT_EQ(open(key, u"SYSTEM", nt::key_read), status::object_path_syntax_bad);   // relative without a root
    nt::close(services);
}

TEST_F(registry_fixture, value_records_follow_the_buffer_rules)
{
    nt::handle key = nullptr;
    ASSERT_EQ(open(key, u"\\Registry\\Machine\\SOFTWARE\\Test", nt::key_all_access, nullptr, true), status::success);
    const char16_t text[] = u"C:\\Program Files\\Korvalune";
    // sizeof counts the terminator too: 26 characters and the null make 27 * 2 = 54 bytes, and the
    // same 54 is expected back as data_length.
    ASSERT_EQ(set(key, u"install_dir", machine::reg_sz, text, sizeof text), status::success);
    std::vector<uint8_t> none;
    uint32_t need = 0;
    // With no room even for the header the answer is buffer_too_small, yet need is still set to
    // the full size.
    EXPECT_EQ(query(key, u"INSTALL_DIR", nt::key_value_information_class::partial, none, need),
              status::buffer_too_small);
    EXPECT_EQ(need, nt::key_value_partial_header + sizeof text);
    // Room for the header and 4 of the 54 data bytes gives buffer_overflow instead. need again
    // reports the full size, which the next buffer relies on.
    std::vector<uint8_t> part(nt::key_value_partial_header + 4);
    EXPECT_EQ(query(key, u"install_dir", nt::key_value_information_class::partial, part, need),
              status::buffer_overflow);
    std::vector<uint8_t> whole(need);
    ASSERT_EQ(query(key, u"install_dir", nt::key_value_information_class::partial, whole, need), status::success);
    nt::key_value_partial_information head;
    std::memcpy(&head, whole.data(), nt::key_value_partial_header);
    EXPECT_EQ(head.type, 1u);
    EXPECT_EQ(head.data_length, sizeof text);
    EXPECT_EQ(std::memcmp(whole.data() + nt::key_value_partial_header, text, sizeof text), 0);

    std::vector<uint8_t> full(256);
    ASSERT_EQ(query(key, u"install_dir", nt::key_value_information_class::full, full, need), status::success);
    nt::key_value_full_information f;
    std::memcpy(&f, full.data(), offsetof(nt::key_value_full_information, name));
    // "install_dir" is 11 characters, so 22 bytes with no terminator.
    EXPECT_EQ(f.name_length, 22u);
    // In a full record the name comes before the data, so the data is found through data_offset,
    // counted from the start of the record.
    EXPECT_EQ(std::memcmp(full.data() + f.data_offset, text, sizeof text), 0);
    EXPECT_EQ(query(key, u"missing", nt::key_value_information_class::partial, full, need),
              status::object_name_not_found);
    nt::close(key);
}

TEST_F(registry_fixture, handles_keep_their_access_and_see_deletions)
{
    nt::handle writer = nullptr, reader = nullptr;
    ASSERT_EQ(open(writer, u"\\Registry\\Machine\\SOFTWARE\\Rights", nt::key_all_access, nullptr, true),
              status::success);
    // A second handle to the same key with fewer rights: access belongs to the handle, so the
    // writer's rights do not help the reader.
    ASSERT_EQ(open(reader, u"\\Registry\\Machine\\SOFTWARE\\Rights", nt::key_read), status::success);
    uint32_t one = 1;
    EXPECT_EQ(set(reader, u"v", 4, &one, 4), status::access_denied);
    EXPECT_EQ(set(writer, u"v", 4, &one, 4), status::success);
    counted v(u"v");
    EXPECT_EQ(nt::delete_value_key(reader, &v.us), status::access_denied);
    EXPECT_EQ(nt::delete_key(reader), status::access_denied);
    // The key still holds the value v, which does not prevent deletion; subkeys do, as the
    // enumeration test shows.
    EXPECT_EQ(nt::delete_key(writer), status::success);
    std::vector<uint8_t> buffer(64);
    uint32_t need = 0;
    // The reader's handle outlives the key: it reports key_deleted, not invalid_handle, and still
    // has to be closed.
    EXPECT_EQ(query(reader, u"v", nt::key_value_information_class::partial, buffer, need), status::key_deleted);
    nt::close(reader);
    nt::close(writer);
    EXPECT_EQ(nt::close(writer), status::invalid_handle);
}

TEST_F(registry_fixture, subkeys_and_values_enumerate_in_name_order)
{
    nt::handle key = nullptr, sub = nullptr;
    ASSERT_EQ(open(key, u"\\Registry\\Machine\\SOFTWARE\\Enum", nt::key_all_access, nullptr, true), status::success);
    // Created in the reverse of the expected order, so a list in creation order would fail the
    // check below. Each name serves as both a subkey and a value.
    for (std::u16string_view name : {u"beta", u"Alpha"}) {
        ASSERT_EQ(open(sub, name, nt::key_all_access, key, true), status::success);
        nt::close(sub);
        uint32_t v = 7;
        ASSERT_EQ(set(key, name, 4, &v, 4), status::success);
    }
    std::vector<std::u16string> keys, values;
    std::vector<uint8_t> buffer(128);
    uint32_t need = 0;
    status st;
    // The index grows until a call fails, and st keeps that last status. The check after the loop
    // tells a proper end from an error such as a record too large for the 128-byte buffer.
    for (uint32_t i = 0; nt::success(st = nt::enumerate_key(key, i, nt::key_information_class::basic, buffer.data(),
                                                            uint32_t(buffer.size()), &need));
         ++i) {
        nt::key_basic_information b;
        std::memcpy(&b, buffer.data(), offsetof(nt::key_basic_information, name));
        keys.emplace_back(reinterpret_cast<const char16_t*>(buffer.data() + offsetof(nt::key_basic_information, name)),
                          b.name_length / 2);
    }
    EXPECT_EQ(st, status::no_more_entries);
    for (uint32_t i = 0; nt::success(st = nt::enumerate_value_key(key, i, nt::key_value_information_class::basic,
                                                                  buffer.data(), uint32_t(buffer.size()), &need));
         ++i) {
        nt::key_value_basic_information b;
        std::memcpy(&b, buffer.data(), offsetof(nt::key_value_basic_information, name));
        // name_length is in bytes and the name is not read as terminated, so the count is halved:
        // "beta" has 8 bytes, 4 characters.
        values.emplace_back(
            reinterpret_cast<const char16_t*>(buffer.data() + offsetof(nt::key_value_basic_information, name)),
            b.name_length / 2);
    }
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta"}));
    EXPECT_EQ(values, keys);
    ASSERT_EQ(nt::query_key(key, nt::key_information_class::full, buffer.data(), uint32_t(buffer.size()), &need),
              status::success);
    nt::key_full_information full;
    std::memcpy(&full, buffer.data(), offsetof(nt::key_full_information, class_name));
    EXPECT_EQ(full.sub_keys, 2u);
    EXPECT_EQ(full.values, 2u);
    EXPECT_EQ(full.max_value_data_len, 4u);
    // Alpha and beta still exist below the key, so it cannot be deleted, even with all access and
    // their handles closed.
    EXPECT_EQ(nt::delete_key(key), status::cannot_delete);
    nt::close(key);
}

}  // namespace
