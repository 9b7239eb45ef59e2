// action_log_store_test.cpp: the action log's saved form in the registry:
// numbering after what a key holds, loads up to the first gap, a failed
// write that leaves no gap, and the confirmation list.
#include "installer/actionlog/action_log_store.h"

#include <gtest/gtest.h>

#include "common/registry/winreg_key.h"
#include "installer/tasks/tests/setup_fixture.h"

namespace {

// Logs go to one registry key under HKLM here and are read back either value by value, through the
// fixture's own helpers, or with action_log_load. A record is one multi-string value named IA and
// four digits: the kind's number as text first, then the arguments. A save numbers on from the
// highest number in the key and ends with a kind 5 record that names the key itself, so a saved
// log holds one record more than was added. A load counts up from IA0001 until a number is
// missing, which is why a save must never leave a gap.
const char16_t log_key[] = u"Software\\Tumo\\Korvalune\\13.10\\Installer";

struct action_log_store : setup_fixture {
    std::vector<std::u16string> value(const std::u16string& name)
    {
        cl::winreg_key key;
        std::vector<std::u16string> texts;
        if (cl::winreg_open(key, log_key, win::hkey_local_machine, win::key_read))
            cl::winreg_query_multi_sz(key, name.c_str(), texts);
        return texts;
    }
    // Makes the key when it is not there yet. An ASSERT in a void helper returns from the helper
    // alone, so the calling test still runs on after a failure here.
    void write(const std::u16string& name, const std::vector<std::u16string>& texts)
    {
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, log_key, win::hkey_local_machine, 0, win::key_all_access));
        ASSERT_TRUE(cl::winreg_set_multi_sz(key, name.c_str(), texts));
    }
    std::vector<std::u16string> value_names()
    {
        cl::winreg_key key;
        std::vector<std::u16string> names;
        if (!cl::winreg_open(key, log_key, win::hkey_local_machine, win::key_read)) return names;
        for (uint32_t i = 0;; ++i) {
            char16_t name[64] = {};
            // Set anew on each turn: the call takes the buffer's size in it and puts the name's
            // length back.
            uint32_t length = 64;
            if (win::reg_enum_value_w(key.hkey, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
            names.emplace_back(name, length);
        }
        // The registry promises no order of values, so the names are sorted before a test compares
        // them with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The version is a whole number of hundredths: 1310 gives 13 and 10, and 1305 gives 13 and 5,
// which must be padded to "05".
TEST_F(action_log_store, the_product_key_carries_the_version_with_two_decimals)
{
    EXPECT_EQ(setup::product_registry_key(u"Korvalune", 1310), u"Software\\Tumo\\Korvalune\\13.10");
    EXPECT_EQ(setup::product_registry_key(u"Korvalune", 1305), u"Software\\Tumo\\Korvalune\\13.05");
    EXPECT_EQ(std::u16string(log_key), setup::product_registry_key(u"Korvalune", 1310) + u"\\Installer");
}

TEST_F(action_log_store, an_empty_log_saves_its_own_key)
{
    setup::action_log log;
    EXPECT_TRUE(setup::action_log_save(log, log_key));
    EXPECT_EQ(trace, "Saving installer action log at HKLM\\Software\\Tumo\\Korvalune\\13.10\\Installer\n");
    EXPECT_EQ(value_names(), std::vector<std::u16string>{u"IA0001"});
    // As the last record, the key's own is the first to be undone.
    EXPECT_EQ(value(u"IA0001"), (std::vector<std::u16string>{u"5", log_key}));
}

TEST_F(action_log_store, new_records_follow_the_highest_number_and_load_in_order)
{
    // The highest number among the six-character names is 3, so the two new records become 4 and 5
    // and the key's own record 6.
    write(u"IA0001", {u"1", u"C:\\old"});
    write(u"IA0002", {u"2", u"s", u"d"});
    write(u"IA0003", {u"4", u"C:\\f"});
    write(u"XY0002", {u"1", u"not counted higher"});   // six characters: its number counts too
    write(u"IA00001", {u"1", u"seven characters"});     // not six: ignored
    setup::action_log log;
    log.add(1, u"C:\\new");
    log.add(11, u"K", u"V", u"4", u"7");
    ASSERT_TRUE(setup::action_log_save(log, log_key));
    EXPECT_EQ(value(u"IA0004"), (std::vector<std::u16string>{u"1", u"C:\\new"}));
    EXPECT_EQ(value(u"IA0005"), (std::vector<std::u16string>{u"11", u"K", u"V", u"4", u"7"}));
    EXPECT_EQ(value(u"IA0006"), (std::vector<std::u16string>{u"5", log_key}));

    setup::action_log loaded;
    // Shows that a load replaces the records a log already holds.
    loaded.add(2, u"stale", u"stale");
    ASSERT_TRUE(setup::action_log_load(loaded, log_key));
    std::vector<uint32_t> kinds;
    for (const auto& r : loaded.records) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 2, 4, 1, 11, 5}));
    EXPECT_EQ(loaded.records[4].args, (std::deque<std::u16string>{u"K", u"V", u"4", u"7"}));
}

TEST_F(action_log_store, loads_stop_at_the_first_gap_and_skip_empty_lists)
{
    write(u"IA0001", {u"2", u"s", u"d"});
    // An empty list fills its number without becoming a record, so the count goes on to IA0003;
    // only the absent IA0004 ends the load, with two records read.
    write(u"IA0002", {});
    write(u"IA0003", {u"kind?", u"x"});
    write(u"IA0005", {u"1", u"after the gap"});
    setup::action_log log;
    ASSERT_TRUE(setup::action_log_load(log, log_key));
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_EQ(log.records[0].kind, 2u);
    EXPECT_EQ(log.records[1].kind, 0u);   // no number
    EXPECT_EQ(log.records[1].args, std::deque<std::u16string>{u"x"});

    setup::action_log missing;
    EXPECT_FALSE(setup::action_log_load(missing, u"Software\\Nowhere"));
    EXPECT_EQ(missing.last_error, 2u);
    EXPECT_NE(trace.find("Error 2 opening registry entry HKLM\\Software\\Nowhere: "), std::string::npos);
}

// Fails the first write of one value name.
struct fail_once : win::registry_faults {
    std::u16string name;
    bool failed = false;
    win::lstatus on_set_value(std::u16string_view n) override
    {
        // Once it has failed, the same name goes through. The save needs that, as it tries IA0002
        // again with the next record.
        if (failed || n != name) return 0;
        failed = true;
        return 1117;   // error_io_device
    }
};

TEST_F(action_log_store, a_failed_write_leaves_no_gap)
{
    fail_once fault;
    fault.name = u"IA0002";
    win::set_registry_faults(&fault);
    setup::action_log log;
    log.add(1, u"C:\\a");
    log.add(1, u"C:\\b");
    log.add(1, u"C:\\c");
    const bool saved = setup::action_log_save(log, log_key);
    // Taken out before the checks: the fault object lives on this test's stack, and a failed
    // ASSERT would return with it still set.
    win::set_registry_faults(nullptr);
    EXPECT_FALSE(saved);
    // The writes after the failed one succeed, yet its error stays in the log.
    EXPECT_EQ(log.last_error, 1117u);
    EXPECT_EQ(log.last_error_message.substr(0, 66),
              u"Error 1117 setting registry entry IA0002 in Software\\Tumo\\Korvalun");
    EXPECT_NE(trace.find("Error 1117 setting registry entry IA0002 in " + std::string("Software\\Tumo\\Korvalune\\13.10\\Installer: ")),
              std::string::npos);
    // C:\b was lost; C:\c and the key's own record moved up into the free numbers.
    setup::action_log loaded;
    // With IA0002 left free, this load would have ended after C:\a and missed the two records
    // behind it.
    ASSERT_TRUE(setup::action_log_load(loaded, log_key));
    ASSERT_EQ(loaded.records.size(), 3u);
    EXPECT_EQ(loaded.records[1].args[0], u"C:\\c");
    EXPECT_EQ(loaded.records[2].kind, 5u);
    EXPECT_EQ(value_names(), (std::vector<std::u16string>{u"IA0001", u"IA0002", u"IA0003"}));
}

TEST_F(action_log_store, confirmation_compares_whole_paths_without_case)
{
    setup::action_log log;
    EXPECT_FALSE(setup::action_log_needs_confirm(log, u"C:\\Data\\a.ini"));
    setup::action_log_add_ask_on_delete(log, u"C:\\Data\\a.ini");
    EXPECT_TRUE(setup::action_log_needs_confirm(log, u"C:\\DATA\\A.INI"));
    EXPECT_FALSE(setup::action_log_needs_confirm(log, u"C:\\Data\\a.ini.bak"));
    EXPECT_FALSE(setup::action_log_needs_confirm(log, u"C:\\Data\\a.in"));

    log.confirm_files = {u"x"};
    log.unremoved_dirs = {u"d1", u"d2"};
    std::deque<std::u16string> out{u"old"};
    // The lists replace what the caller's deque held: "old" goes here, and an empty list leaves
    // the deque empty below.
    setup::action_log_confirm_files(log, out);
    EXPECT_EQ(out, std::deque<std::u16string>{u"x"});
    setup::action_log_unremoved_dirs(log, out);
    EXPECT_EQ(out, (std::deque<std::u16string>{u"d1", u"d2"}));
    setup::action_log_unremoved(log, out);
    EXPECT_TRUE(out.empty());
    setup::action_log_backup_list(log, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
