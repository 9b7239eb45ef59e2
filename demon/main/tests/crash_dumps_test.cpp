// crash_dumps_test.cpp: the system's dumps in the Windows folder's
// Minidump counted across starts, and the service's dumps against the
// marker in global.ini.
#include "demon/main/crash_dumps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "demon/main/tests/tray_fixture.h"

namespace {

namespace fs = std::filesystem;

// Exercises the two dump counters on files made in the fixture's folders and reads the results
// back from global.ini. System dumps are known by the names kept in [seen_dumps], service dumps by
// a last-write time kept as a marker in [All]. Each call of a counter plays the part of one
// program start, so the order of file changes and calls within a test matters.
struct crash_dumps : tray_test::tray_fixture {
    fs::path minidump = root.path() / "c" / "Windows" / "Minidump";

    void dump(const std::string& name) { tray_test::write_file(minidump / name, "MDMP"); }
    std::u16string seen(const std::u16string& key)
    {
        // The preset text survives when the key is missing, which tells a missing key from an
        // empty value.
        std::u16string value = u"<absent>";
        demon::tray().global_ini.get_string_fresh(u"seen_dumps", key, value);
        return value;
    }
    std::vector<std::u16string> names()
    {
        std::vector<std::u16string> keys, values;
        demon::tray().global_ini.get_keys_values(u"seen_dumps", keys, values);
        std::vector<std::u16string> out;
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != u"count") out.push_back(keys[i] + u"=" + values[i]);
        return out;
    }
    // An hour back, so that offsets of some seconds stay in the past and the order of the dumps
    // does not depend on how fast the test runs.
    const fs::file_time_type base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // A service dump whose last-write time is seconds after the base.
    void service_dump(const char* name, int seconds)
    {
        const fs::path path = data_file(std::u16string(name, name + std::strlen(name)));
        tray_test::write_file(path, "MDMP");
        fs::last_write_time(path, base + std::chrono::seconds(seconds));
    }
    uint64_t marker()
    {
        std::u16string v;
        demon::tray().global_ini.get_string_fresh(u"All", u"last_service_dump", v);
        // A missing or empty marker reads as 0, which is below any real one.
        return v.empty() ? 0 : std::stoull(std::string(v.begin(), v.end()));
    }
};

TEST_F(crash_dumps, system_dumps_are_recorded_at_the_first_run_and_counted_later)
{
    for (const char* name : {"a.dmp", "b.dmp", "c.dmp"}) dump(name);
    fs::create_directories(minidump / "sub.dmp");
    tray_test::write_file(minidump / "sub.dmp" / "inner.dmp", "MDMP");
    tray_test::write_file(minidump / "note.txt", "x");
    // Dumps already there at the first run are listed but not counted, hence three names and a
    // count of 0.
    demon::count_bluescreens();
    EXPECT_EQ(seen(u"count"), u"0");
    EXPECT_EQ(names().size(), 3u) << "the folder and the dump inside it are neither counted nor listed";

    dump("d.dmp");
    demon::count_bluescreens();
    EXPECT_EQ(seen(u"count"), u"1");
    EXPECT_EQ(names().size(), 4u);

    // Two names go and one changes case, which leaves two entries. They are numbered from name0
    // again without gaps, and the count stays at 1 because removed dumps do not lower it.
    fs::remove(minidump / "a.dmp");
    fs::remove(minidump / "b.dmp");
    fs::rename(minidump / "c.dmp", minidump / "C.DMP");
    demon::count_bluescreens();
    EXPECT_EQ(seen(u"count"), u"1") << "a name differing only in case is the same dump";
    const std::vector<std::u16string> left = names();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].substr(0, 6), u"name0=");
    EXPECT_EQ(left[1].substr(0, 6), u"name1=");
    EXPECT_EQ(seen(u"name2"), u"<absent>");
}

TEST_F(crash_dumps, without_a_minidump_folder_only_the_count_is_kept)
{
    demon::count_bluescreens();
    EXPECT_EQ(seen(u"count"), u"0");
    EXPECT_TRUE(names().empty());
}

// Two new dumps in one start raise the count by one, not two, and the marker takes the later time,
// here 20 seconds after the base.
TEST_F(crash_dumps, newer_service_dumps_count_once_per_start_and_move_the_marker_to_the_later_time)
{
    EXPECT_FALSE(demon::count_service_dumps()) << "no dumps";
    service_dump("maxidump.dmp", 10);
    service_dump("minidump.dmp", 20);
    EXPECT_TRUE(demon::count_service_dumps());
    EXPECT_EQ(demon::tray().global_ini.get_int(u"All", u"service_dump_count", -1), 1);
    const uint64_t later = marker();
    EXPECT_GT(later, 0u);

    EXPECT_FALSE(demon::count_service_dumps()) << "nothing newer";
    EXPECT_EQ(marker(), later);

    // At 15 seconds the file is newer than its former 10 but still behind the marker's 20, so it
    // does not count; at 30 it passes the marker and the count becomes 2.
    service_dump("maxidump.dmp", 15);
    EXPECT_FALSE(demon::count_service_dumps()) << "newer than the old marker but not the later dump";
    service_dump("maxidump.dmp", 30);
    EXPECT_TRUE(demon::count_service_dumps());
    EXPECT_EQ(demon::tray().global_ini.get_int(u"All", u"service_dump_count", -1), 2);
    EXPECT_GT(marker(), later);
    // Written back at once.
    EXPECT_NE(tray_test::read_file(data_file(u"global.ini")).find("service_dump_count=2"), std::string::npos);
}

}  // namespace
