// registry_test.cpp: the registry store through its own interface: keys,
// values of every type, names without regard to case, enumeration order,
// deletion and stale keys, key information, transactions.
#include "platform/machine/registry.h"

#include <gtest/gtest.h>

#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/nt/debug.h"

namespace {

using machine::key_id;
using machine::no_key;

// Drives the registry store through its public calls, each test on a newly prepared root of its
// own, so that no key or value carries over from one test to the next. Tests usually create a key
// below the machine hive, change it by its key id and read the change back through another call,
// another spelling of the name or a second store on the same root. Expected failures are checked
// by their exact status, since callers tell a deleted key from a missing name by it.
struct registry_fixture : ::testing::Test {
    machine::test_root root;
    // Must stay declared after root: members are initialised in order, and registry() has to see
    // the override that root sets. On teardown this reference is dropped first, then root closes
    // the registry and removes the folder.
    std::shared_ptr<machine::registry_store> reg = machine::registry();

    // Uses EXPECT because a failing ASSERT returns without a value, which a function returning
    // key_id cannot do. A failure is therefore recorded and the test goes on with the id as
    // create_key left it.
    key_id create(std::u16string_view path, key_id parent = no_key)
    {
        key_id k = no_key;
        EXPECT_EQ(reg->create_key(parent, path, k), nt::status::success) << std::string(path.begin(), path.end());
        return k;
    }
    std::u16string test_key() { return std::u16string(machine::machine_hive) + u"\\SOFTWARE\\Test"; }
};

TEST_F(registry_fixture, values_of_every_type_round_trip)
{
    ASSERT_TRUE(reg);
    key_id k = create(test_key());
    struct row {
        std::u16string name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    // Types are kept as plain numbers, so the unknown 0x12345 must come back unchanged, and data
    // need not fit its type: one reg_sz row has no bytes at all. The empty name is a value of its
    // own.
    const row rows[] = {
        {u"none", machine::reg_none, {}},
        {u"sz", machine::reg_sz, machine::reg_sz_bytes(u"C:\\Program Files\\Korvalune")},
        {u"expand", machine::reg_expand_sz, machine::reg_sz_bytes(u"%SystemRoot%\\x")},
        {u"binary", machine::reg_binary, {0, 1, 2, 0xFF, 0}},
        {u"dword", machine::reg_dword, machine::reg_dword_bytes(0xDEADBEEF)},
        {u"big endian", machine::reg_dword_big_endian, {0xDE, 0xAD, 0xBE, 0xEF}},
        {u"link", machine::reg_link, {'\\', 0, 'x', 0}},
        {u"multi", machine::reg_multi_sz, machine::reg_multi_sz_bytes({u"a", u"bc", u""})},
        {u"qword", machine::reg_qword, machine::reg_qword_bytes(0x0123456789ABCDEFull)},
        {u"", machine::reg_sz, machine::reg_sz_bytes(u"default value")},
        {u"odd type", 0x12345, {7}},
        {u"empty string", machine::reg_sz, {}},
        {u"empty text", machine::reg_sz, machine::reg_sz_bytes(std::u16string_view())},   // a view without data
    };
    // All rows are written before the first is read, so a row that overwrote another one would
    // show.
    for (const row& r : rows)
        ASSERT_EQ(reg->set_value(k, r.name, r.type, r.data), nt::status::success);
    for (const row& r : rows) {
        machine::reg_value v;
        std::string label(r.name.begin(), r.name.end());
        ASSERT_EQ(reg->query_value(k, r.name, v), nt::status::success) << label;
        EXPECT_EQ(v.name, r.name) << label;
        EXPECT_EQ(v.type, r.type) << label;
        EXPECT_EQ(v.data, r.data) << label;
    }
    // Text is stored as little-endian UTF-16 with its terminator, so two characters take 2 * 2 + 2
    // = 6 bytes. Numbers go least significant byte first, and an empty list still has its closing
    // two zero bytes.
    EXPECT_EQ(machine::reg_sz_bytes(u"ab"), (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
    EXPECT_EQ(machine::reg_dword_bytes(0x01020304), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(machine::reg_multi_sz_bytes({}), (std::vector<uint8_t>{0, 0}));

    // A second write replaces type and data.
    ASSERT_EQ(reg->set_value(k, u"dword", machine::reg_qword, machine::reg_qword_bytes(5)), nt::status::success);
    machine::reg_value v;
    // Asks in another case than the value was written in, so this also shows that the second write
    // and the lookup meet at the same value.
    ASSERT_EQ(reg->query_value(k, u"DWORD", v), nt::status::success);
    EXPECT_EQ(v.type, machine::reg_qword);
    EXPECT_EQ(v.data, machine::reg_qword_bytes(5));
    EXPECT_EQ(reg->query_value(k, u"missing", v), nt::status::object_name_not_found);
}

TEST_F(registry_fixture, data_longer_than_the_store_takes_is_refused_by_its_size)
{
    ASSERT_TRUE(reg);
    key_id k = create(test_key());
    // The size alone must refuse it: a cut to int once made 2^31 + 5 bytes
    // negative. The bytes behind the first eight are never read.
    const uint8_t some[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Each size goes wrong differently when cut to 32 signed bits: 0x80000005 becomes -2147483643,
    // 0xFFFFFFFF becomes -1, and 2^40 becomes 0, which would pass for empty data.
    for (uint64_t size : {uint64_t(0x80000005), uint64_t(0xFFFFFFFF), uint64_t(1) << 40}) {
        const std::span<const uint8_t> claimed(some, size_t(size));
        EXPECT_EQ(reg->set_value(k, u"huge", machine::reg_binary, claimed), nt::status::insufficient_resources) << size;
    }
    machine::reg_value v;
    // A refused write must not leave a value behind; the same name then takes eight bytes, so it
    // was the size and not the name that was refused.
    EXPECT_EQ(reg->query_value(k, u"huge", v), nt::status::object_name_not_found);
    ASSERT_EQ(reg->set_value(k, u"huge", machine::reg_binary, std::span<const uint8_t>(some, 8)), nt::status::success);
    ASSERT_EQ(reg->query_value(k, u"huge", v), nt::status::success);
    EXPECT_EQ(v.data, std::vector<uint8_t>(some, some + 8));
}

TEST_F(registry_fixture, access_lists_are_kept_with_their_key)
{
    ASSERT_TRUE(reg);
    key_id k = create(test_key());
    key_id sub = create(u"Sub", k);
    // Starts with one entry, so that an empty result proves the query cleared the vector and did
    // not merely leave it alone.
    std::vector<machine::key_access_entry> got{{}};
    ASSERT_EQ(reg->query_key_access(k, got), nt::status::success);
    EXPECT_TRUE(got.empty());   // the default access
    const std::vector<machine::key_access_entry> list = {
        {machine::access_denied_ace, 0, 0x2, u"S-1-5-11"},
        {machine::access_allowed_ace, 3, 0x80000000, u"S-1-5-32-545"},
        {machine::access_allowed_ace, 0, 0xF003F, u"S-1-5-18"},
    };
    ASSERT_EQ(reg->set_key_access(k, list), nt::status::success);
    ASSERT_EQ(reg->query_key_access(k, got), nt::status::success);
    EXPECT_EQ(got, list);   // in their order
    ASSERT_EQ(reg->query_key_access(sub, got), nt::status::success);
    EXPECT_TRUE(got.empty());   // a list belongs to its key alone

    // Another store of the same root (another process) reads the same list.
    nt::status st;
    // The store's file lies directly in the root, so its parent path opens the same root a second
    // time. The id k is used with the new store as it is: ids belong to the stored keys, not to
    // the store object that handed them out.
    auto again = machine::registry_store::open(reg->file().parent_path(), st);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->query_key_access(k, got), nt::status::success);
    EXPECT_EQ(got, list);

    // Set again, the list is replaced whole; an empty one is the default again.
    ASSERT_EQ(reg->set_key_access(k, {list[1]}), nt::status::success);
    ASSERT_EQ(reg->query_key_access(k, got), nt::status::success);
    EXPECT_EQ(got, std::vector<machine::key_access_entry>{list[1]});
    ASSERT_EQ(reg->set_key_access(k, {}), nt::status::success);
    ASSERT_EQ(reg->query_key_access(k, got), nt::status::success);
    EXPECT_TRUE(got.empty());

    // A failed transaction keeps the old list.
    ASSERT_EQ(reg->set_key_access(sub, list), nt::status::success);
    // The status the function returns decides: the clearing inside has taken place, and returning
    // unsuccessful takes it back.
    EXPECT_EQ(reg->transact([&] {
        reg->set_key_access(sub, {});
        return nt::status::unsuccessful;
    }), nt::status::unsuccessful);
    ASSERT_EQ(reg->query_key_access(sub, got), nt::status::success);
    EXPECT_EQ(got, list);

    // The list goes with its key; a key made again at the path has the default.
    ASSERT_EQ(reg->delete_tree(k), nt::status::success);
    // Only k was named in the deletion, but sub lay below it, so its id is stale as well and can
    // neither be read nor given a list.
    EXPECT_EQ(reg->query_key_access(sub, got), nt::status::key_deleted);
    EXPECT_EQ(reg->set_key_access(sub, list), nt::status::key_deleted);
    key_id made = create(test_key());
    key_id made_sub = create(u"Sub", made);
    ASSERT_EQ(reg->query_key_access(made_sub, got), nt::status::success);
    EXPECT_TRUE(got.empty());
}

TEST_F(registry_fixture, names_match_without_case_and_keep_their_spelling)
{
    key_id k = create(test_key() + u"\\Mixed Case Ä");
    key_id again = no_key;
    // Starts with the opposite of the expected answer, so the check below fails if create_key does
    // not set it.
    machine::disposition how = machine::disposition::created;
    ASSERT_EQ(reg->create_key(no_key, u"\\REGISTRY\\machine\\software\\TEST\\mixed case ä", again, &how),
              nt::status::success);
    EXPECT_EQ(again, k);
    EXPECT_EQ(how, machine::disposition::opened);
    std::u16string path;
    // The path is put together from the spellings the keys were created with, not from the one
    // used to open them.
    ASSERT_EQ(reg->key_path(again, path), nt::status::success);
    EXPECT_EQ(path, u"\\Registry\\Machine\\SOFTWARE\\Test\\Mixed Case Ä");

    // Capital sigma, small sigma and final sigma must all count as the same letter. The second
    // write replaces the data, 1 by 2, but the value keeps the name it was first given.
    ASSERT_EQ(reg->set_value(k, u"ValueName Σ", machine::reg_dword, machine::reg_dword_bytes(1)), nt::status::success);
    ASSERT_EQ(reg->set_value(k, u"VALUENAME σ", machine::reg_dword, machine::reg_dword_bytes(2)), nt::status::success);
    machine::reg_value v;
    ASSERT_EQ(reg->query_value(k, u"valuename ς", v), nt::status::success);
    EXPECT_EQ(v.name, u"ValueName Σ");
    EXPECT_EQ(v.data, machine::reg_dword_bytes(2));
    EXPECT_EQ(reg->enum_value(k, 1, v), nt::status::no_more_entries);   // one value, not two
}

TEST_F(registry_fixture, paths_are_checked)
{
    key_id k = create(test_key());
    key_id out = no_key;
    struct row {
        key_id parent;
        std::u16string path;
        nt::status open, create;
    };
    // A path without a parent must start with a backslash, and one with a parent must not. Outside
    // the known hives, opening finds nothing while creating is denied. An id with no key behind
    // it, k + 1000, answers like a deleted key, whereas -1 is no valid handle at all.
    const row rows[] = {
        {no_key, u"SOFTWARE\\Test", nt::status::object_path_syntax_bad, nt::status::object_path_syntax_bad},
        {no_key, u"", nt::status::object_path_syntax_bad, nt::status::object_path_syntax_bad},
        {no_key, u"\\", nt::status::object_name_invalid, nt::status::object_name_invalid},
        {k, u"\\Registry\\Machine", nt::status::object_path_syntax_bad, nt::status::object_path_syntax_bad},
        {no_key, u"\\Registry\\Other", nt::status::object_name_not_found, nt::status::access_denied},
        {no_key, u"\\Elsewhere", nt::status::object_name_not_found, nt::status::access_denied},
        {k, u"a\\" + std::u16string(256, u'k'), nt::status::invalid_parameter, nt::status::invalid_parameter},
        {k + 1000, u"x", nt::status::key_deleted, nt::status::key_deleted},
        {-1, u"x", nt::status::invalid_handle, nt::status::invalid_handle},
    };
    for (const row& r : rows) {
        std::string label(r.path.begin(), r.path.end());
        EXPECT_EQ(reg->open_key(r.parent, r.path, out), r.open) << label;
        EXPECT_EQ(reg->create_key(r.parent, r.path, out), r.create) << label;
    }
    // An empty relative path names the key itself; empty names are skipped.
    ASSERT_EQ(reg->open_key(k, u"", out), nt::status::success);
    EXPECT_EQ(out, k);
    // The doubled and the trailing backslash give empty names, which are skipped, so this creates
    // A\B below k.
    key_id deep = create(u"A\\\\B\\", k);
    ASSERT_EQ(reg->open_key(no_key, test_key() + u"\\a\\b", out), nt::status::success);
    EXPECT_EQ(out, deep);
    // A key name may hold '/'.
    key_id slash = create(u"x/y", k);
    ASSERT_EQ(reg->open_key(k, u"X/Y", out), nt::status::success);
    EXPECT_EQ(out, slash);
}

TEST_F(registry_fixture, create_reports_created_or_opened_and_can_refuse_missing_parents)
{
    key_id k = no_key;
    machine::disposition how = machine::disposition::opened;
    // Creates the missing A and B on the way to C; the disposition speaks of the last key only.
    ASSERT_EQ(reg->create_key(no_key, test_key() + u"\\A\\B\\C", k, &how), nt::status::success);
    EXPECT_EQ(how, machine::disposition::created);
    ASSERT_EQ(reg->create_key(no_key, test_key() + u"\\A\\B\\C", k, &how), nt::status::success);
    EXPECT_EQ(how, machine::disposition::opened);

    key_id a = no_key;
    ASSERT_EQ(reg->open_key(no_key, test_key() + u"\\A", a), nt::status::success);
    // With false as the last argument, only the last name may be new. X is missing, so X\Y is
    // refused, and the next line checks that X was not made on the way. Created one level at a
    // time, both succeed.
    EXPECT_EQ(reg->create_key(a, u"X\\Y", k, &how, false), nt::status::object_name_not_found);
    EXPECT_EQ(reg->open_key(a, u"X", k), nt::status::object_name_not_found);
    ASSERT_EQ(reg->create_key(a, u"X", k, &how, false), nt::status::success);
    ASSERT_EQ(reg->create_key(a, u"X\\Y", k, &how, false), nt::status::success);
    EXPECT_EQ(how, machine::disposition::created);
}

TEST_F(registry_fixture, enumerates_by_name_without_case)
{
    key_id k = create(test_key());
    const std::u16string names[] = {u"beta", u"Alpha", u"gamma", u"BETA2", u"_under", u"Zeta", u"a"};
    // Subkeys and values get the same names in an unsorted order, so the order read back cannot be
    // that of creation, and the two kinds must not get in each other's way.
    for (const std::u16string& n : names) {
        create(n, k);
        ASSERT_EQ(reg->set_value(k, n, machine::reg_dword, machine::reg_dword_bytes(1)), nt::status::success);
    }
    // The place of "_under" shows that names compare as upper case: '_' is 0x5F, after 'Z' at 0x5A
    // but before 'a' at 0x61, so comparing in lower case would put it first. A shorter name comes
    // before a longer one that starts with it, as beta before BETA2.
    const std::u16string sorted[] = {u"a", u"Alpha", u"beta", u"BETA2", u"gamma", u"Zeta", u"_under"};
    for (uint32_t i = 0; i < std::size(sorted); ++i) {
        std::u16string name;
        machine::reg_value v;
        ASSERT_EQ(reg->enum_key(k, i, name), nt::status::success);
        EXPECT_EQ(name, sorted[i]) << i;
        ASSERT_EQ(reg->enum_value(k, i, v), nt::status::success);
        EXPECT_EQ(v.name, sorted[i]) << i;
    }
    std::u16string name;
    machine::reg_value v;
    // The size of the list is the first index past the end, where a caller's enumeration loop
    // stops.
    EXPECT_EQ(reg->enum_key(k, std::size(sorted), name), nt::status::no_more_entries);
    EXPECT_EQ(reg->enum_value(k, std::size(sorted), v), nt::status::no_more_entries);
}

TEST_F(registry_fixture, delete_semantics_and_stale_keys)
{
    key_id top = create(test_key());
    key_id a = create(u"A", top);
    key_id b = create(u"A\\B", top);
    key_id c = create(u"A\\B\\C", top);
    ASSERT_EQ(reg->set_value(c, u"v", machine::reg_dword, machine::reg_dword_bytes(1)), nt::status::success);

    EXPECT_EQ(reg->delete_value(c, u"missing"), nt::status::object_name_not_found);
    // delete_key takes only a key without subkeys, and A still holds B; delete_tree further down
    // takes the whole branch.
    EXPECT_EQ(reg->delete_key(a), nt::status::cannot_delete);
    key_id other = no_key;   // a second handle to the same key
    ASSERT_EQ(reg->open_key(top, u"a\\b\\c", other), nt::status::success);
    ASSERT_EQ(reg->delete_key(c), nt::status::success);

    machine::reg_value v;
    std::u16string name;
    machine::reg_key_info info;
    key_id out = no_key;
    // Whoever still holds an id learns of the deletion from each kind of call, by key_deleted
    // rather than a missing name. Even creating below the key and deleting it again answer so.
    EXPECT_EQ(reg->query_value(other, u"v", v), nt::status::key_deleted);
    EXPECT_EQ(reg->set_value(other, u"v", machine::reg_dword, machine::reg_dword_bytes(1)), nt::status::key_deleted);
    EXPECT_EQ(reg->delete_value(other, u"v"), nt::status::key_deleted);
    EXPECT_EQ(reg->enum_key(other, 0, name), nt::status::key_deleted);
    EXPECT_EQ(reg->enum_value(other, 0, v), nt::status::key_deleted);
    EXPECT_EQ(reg->query_key_info(other, info), nt::status::key_deleted);
    EXPECT_EQ(reg->create_key(other, u"D", out), nt::status::key_deleted);
    EXPECT_EQ(reg->delete_key(other), nt::status::key_deleted);
    // Made again, the key is a new one: the stale id stays stale.
    key_id c2 = create(u"A\\B\\C", top);
    EXPECT_NE(c2, c);
    EXPECT_EQ(reg->query_value(c2, u"v", v), nt::status::object_name_not_found);
    EXPECT_EQ(reg->query_value(c, u"v", v), nt::status::key_deleted);

    // A whole tree goes at once, with its values.
    ASSERT_EQ(reg->set_value(b, u"w", machine::reg_sz, machine::reg_sz_bytes(u"x")), nt::status::success);
    // b was not named, but it lies below a, so its id goes stale too.
    ASSERT_EQ(reg->delete_tree(a), nt::status::success);
    EXPECT_EQ(reg->open_key(top, u"A", out), nt::status::object_name_not_found);
    EXPECT_EQ(reg->query_value(b, u"w", v), nt::status::key_deleted);
    // A was the only subkey of top, so index 0 is already past the end.
    EXPECT_EQ(reg->enum_key(top, 0, name), nt::status::no_more_entries);

    // The hive roots stay.
    for (std::u16string_view hive : {u"\\Registry", u"\\Registry\\Machine", u"\\Registry\\User"}) {
        ASSERT_EQ(reg->open_key(no_key, hive, out), nt::status::success);
        EXPECT_EQ(reg->delete_key(out), nt::status::access_denied);
        EXPECT_EQ(reg->delete_tree(out), nt::status::access_denied);
    }
}

TEST_F(registry_fixture, key_info_counts_and_times_by_the_nt_clock)
{
    // Must exist before the key is created, so that the key's write time is exactly the clock's
    // start.
    nt::fake_clock clock;
    key_id k = create(test_key());
    machine::reg_key_info info;
    ASSERT_EQ(reg->query_key_info(k, info), nt::status::success);
    EXPECT_EQ(info.subkeys, 0u);
    EXPECT_EQ(info.values, 0u);
    EXPECT_EQ(info.last_write_time, nt::fake_clock::default_start);

    clock.advance_ms(1000);
    create(u"Sub", k);
    create(u"Longer subkey", k);
    // The longest name and the largest data are put on different values: "Name" has 10 bytes,
    // while "A longer name" has 13 characters and only 4 bytes. So the maxima must be found
    // separately. Name lengths count characters without a terminator.
    ASSERT_EQ(reg->set_value(k, u"Name", machine::reg_binary, std::vector<uint8_t>(10, 1)), nt::status::success);
    ASSERT_EQ(reg->set_value(k, u"A longer name", machine::reg_dword, machine::reg_dword_bytes(3)), nt::status::success);
    ASSERT_EQ(reg->query_key_info(k, info), nt::status::success);
    EXPECT_EQ(info.subkeys, 2u);
    EXPECT_EQ(info.max_subkey_name, 13u);
    EXPECT_EQ(info.values, 2u);
    EXPECT_EQ(info.max_value_name, 13u);
    EXPECT_EQ(info.max_value_data, 10u);
    // The 1000 ms advanced above are one units_per_second, the time of the writes since.
    EXPECT_EQ(info.last_write_time, nt::fake_clock::default_start + nt::units_per_second);

    // Deleting a subkey is a write to its parent.
    clock.advance_ms(1000);
    key_id sub = no_key;
    ASSERT_EQ(reg->open_key(k, u"sub", sub), nt::status::success);
    ASSERT_EQ(reg->delete_key(sub), nt::status::success);
    ASSERT_EQ(reg->query_key_info(k, info), nt::status::success);
    EXPECT_EQ(info.subkeys, 1u);
    EXPECT_EQ(info.last_write_time, nt::fake_clock::default_start + 2 * nt::units_per_second);
    int64_t when = 0;
    std::u16string name;
    // The subkey that is left keeps the time of its own creation, one second in, although its
    // parent has moved on to two.
    ASSERT_EQ(reg->enum_key(k, 0, name, &when), nt::status::success);
    EXPECT_EQ(when, nt::fake_clock::default_start + nt::units_per_second);
    EXPECT_EQ(reg->flush(), nt::status::success);
}

TEST_F(registry_fixture, a_failed_transaction_keeps_nothing)
{
    key_id k = create(test_key());
    // The results of the calls inside are ignored on purpose: both may succeed, and still the
    // returned status undoes them.
    nt::status st = reg->transact([&] {
        reg->set_value(k, u"first", machine::reg_dword, machine::reg_dword_bytes(1));
        key_id sub = no_key;
        reg->create_key(k, u"Sub", sub);
        return nt::status::unsuccessful;
    });
    EXPECT_EQ(st, nt::status::unsuccessful);
    machine::reg_value v;
    key_id out = no_key;
    EXPECT_EQ(reg->query_value(k, u"first", v), nt::status::object_name_not_found);
    EXPECT_EQ(reg->open_key(k, u"Sub", out), nt::status::object_name_not_found);

    // A failing call inside a transaction that goes on undoes only itself.
    st = reg->transact([&] {
        reg->set_value(k, u"kept", machine::reg_dword, machine::reg_dword_bytes(1));
        EXPECT_EQ(reg->delete_key(k), nt::status::success);
        EXPECT_EQ(reg->set_value(k, u"lost", machine::reg_dword, {}), nt::status::key_deleted);
        return nt::status::success;
    });
    EXPECT_EQ(st, nt::status::success);
    EXPECT_EQ(reg->open_key(no_key, test_key(), out), nt::status::object_name_not_found);
}

TEST_F(registry_fixture, predefined_roots_name_their_keys)
{
    key_id k = no_key;
    // Nothing here creates these keys: they must already be there once the root is prepared.
    EXPECT_EQ(reg->open_key(no_key, machine::current_user_path(), k), nt::status::success);
    EXPECT_EQ(reg->open_key(no_key, machine::classes_root, k), nt::status::success);
    // rfind from position 0 tests for a prefix; what follows it is the uid, which depends on who
    // runs the test.
    EXPECT_EQ(machine::current_user_path().rfind(u"\\Registry\\User\\S-1-5-21-1000-1000-1000-", 0), 0u);
}

// A store this user may only read refuses each change with access denied,
// and says so, naming the store: not the database's own words.
TEST_F(registry_fixture, a_change_to_a_store_open_for_reading_is_refused_and_named)
{
    const key_id k = create(test_key());
    // Written out before a second store opens the same root and looks for the key.
    ASSERT_EQ(reg->flush(), nt::status::success);
    nt::status st = nt::status::success;
    const std::shared_ptr<machine::registry_store> reader =
        machine::registry_store::open_read_only(root.path(), st);
    ASSERT_TRUE(reader) << int(st);
    std::string said;
    // The hook collects messages into said by reference, so the previous hook has to be back in
    // place before said goes away.
    const nt::debug_output_hook previous =
        nt::set_debug_output_hook([&](uint32_t, uint32_t, std::string_view text) { said += text; });
    key_id opened = no_key;
    ASSERT_EQ(reader->open_key(no_key, test_key(), opened), nt::status::success);
    // Reading through this store works, as the open above shows; only changes are refused, whether
    // to a value or by a new key.
    EXPECT_EQ(reader->set_value(opened, u"v", machine::reg_dword, machine::reg_dword_bytes(1)),
              nt::status::access_denied);
    key_id made = no_key;
    EXPECT_EQ(reader->create_key(opened, u"sub", made), nt::status::access_denied);
    nt::set_debug_output_hook(previous);
    const std::string line = "registry: this user may only read the machine's registry " +
                             (root.path() / "registry.db").string() + ": a change was refused\n";
    // Searches instead of comparing, because two changes were refused and other messages may stand
    // around the line.
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find("attempt to write"), std::string::npos) << said;
    (void)k;
}

}  // namespace
