// cached_ini_test.cpp: the cached ini file over files held in memory, under
// the fake clock: the delayed write-back of a burst of changes, faults that
// keep the changes pending, another program's edits, the freshness check,
// retries on a file held open elsewhere, and the last write-back at the end.
#include "common/ini/cached_ini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/ini/tests/memory_storage.h"
#include "common/timer/passive_timer.h"
#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"

namespace {

const std::u16string path = u"C:\\ProgramData\\Korvalune\\global.ini";

struct cached_fixture {
    nt::fake_clock clock;
    cl::passive_timer timer{"slow"};
    ini_test::memory_storage disk;

    explicit cached_fixture(bool start_timer = true)
    {
        if (start_timer)
            timer.start_thread();
    }
    std::unique_ptr<cl::cached_ini> open(const std::string& text = "")
    {
        if (!text.empty())
            disk.write(path, text);
        auto ini = std::make_unique<cl::cached_ini>();
        ini->storage = &disk;
        ini->timer = &timer;
        ini->set_file(path, false);
        return ini;
    }
    // Moves the clock and returns once the jobs due by then have run.
    void advance(int64_t ms)
    {
        clock.advance_ms(ms);
        timer.shutdown(0);
    }
    std::string file() { return disk.text(path); }
};

std::string get(cl::ini_file& ini, const char16_t* section, const char16_t* key)
{
    std::u16string v;
    return ini.get_string_fresh(section, key, v) ? cl::to_multibyte(cl::cp_utf8, v) : "<none>";
}

// Names of every length up to two words of the key index's hash, asked for
// in another case and with blanks around them, in a long section (through
// the index) and a short one (scanned); a deleted key is not found, and the
// file's second line of a key is.
TEST(cached_ini, keys_are_found_without_regard_to_case_in_long_and_short_sections)
{
    cached_fixture f;
    auto ini = f.open("[long]\na=1\nBb=2\nccC=3\nDddd=4\neeeEE=5\nfFfFfF=6\nGgggggg=7\nhhhhhhhH=8\nIiiiiiiii=9\n"
                      "dup=first\ndup=second\n[short]\nKey=x\n");
    struct row { const char16_t* section; const char16_t* key; std::string value; };
    const row rows[] = {{u"long", u"A", "1"},          {u"LONG", u" bB ", "2"},   {u"long", u"CCC", "3"},
                        {u"long", u"dddD", "4"},       {u"long", u"EEEEE", "5"},  {u"long", u"ffffff", "6"},
                        {u"long", u"gGGGGGG", "7"},    {u"long", u"HHHHHHHH", "8"}, {u"long", u"iiiiiiiiI", "9"},
                        {u"long", u"iiiiiiii", "<none>"}, {u"long", u"j", "<none>"}, {u"Short", u"KEY", "x"},
                        {u"short", u"ke", "<none>"}};
    for (const row& r : rows)
        EXPECT_EQ(get(*ini, r.section, r.key), r.value) << cl::to_multibyte(cl::cp_utf8, r.key);
    EXPECT_TRUE(ini->delete_key(u"long", u"Ccc"));
    EXPECT_EQ(get(*ini, u"long", u"ccc"), "<none>");
    EXPECT_EQ(get(*ini, u"long", u"DUP"), "first");
}

TEST(cached_ini, a_burst_of_changes_is_written_once_write_delay_after_the_first)
{
    cached_fixture f;
    auto ini = f.open("; settings\n[param]\nk=0\n");
    for (int i = 1; i <= 10; ++i) {
        ini->set_int(u"param", u"k", i, true);
        f.advance(100);
    }
    ini->set_int(u"param", u"n", 5, true);
    f.advance(999);                             // 1999 ms after the first change
    EXPECT_EQ(f.disk.copies, 0);
    EXPECT_EQ(f.file(), "; settings\n[param]\nk=0\n");
    f.advance(1);
    EXPECT_EQ(f.disk.copies, 1);
    EXPECT_EQ(f.file(), "; settings\n[param]\nk=10\nn=5\n");
    f.advance(10000);
    EXPECT_EQ(f.disk.copies, 1);
    EXPECT_EQ(get(*ini, u"PARAM", u"K"), "10");

    // Without schedule the change waits for a write-back that something else starts.
    ini->put_string(u"param", u"k", u"11", false);
    f.advance(10000);
    EXPECT_EQ(f.disk.copies, 1);
    EXPECT_TRUE(ini->flush());
    EXPECT_EQ(f.file(), "; settings\n[param]\nk=11\nn=5\n");
}

TEST(cached_ini, a_failed_write_back_leaves_the_file_whole_and_the_changes_pending)
{
    struct row { const char* fault; std::function<void(ini_test::memory_storage&)> set; };
    const row rows[] = {
        {"disk full while writing", [](ini_test::memory_storage& d) { d.lines_until_full = 1; }},
        {"copy back fails", [](ini_test::memory_storage& d) { d.fail_copy = true; }},
        {"no temporary file", [](ini_test::memory_storage& d) { d.no_temp = true; }},
    };
    const std::string original = "[a]\nk=1\nd=1\n[b]\nx=1\n";
    for (const row& r : rows) {
        cached_fixture f;
        auto ini = f.open(original);
        ini->write_delay = 0;
        r.set(f.disk);
        ini->put_string(u"a", u"k", u"2", true);
        ini->delete_key(u"a", u"d");
        ini->delete_section(u"b");
        ini->put_string(u"c", u"new", u"1", true);
        EXPECT_FALSE(ini->flush()) << r.fault;
        EXPECT_EQ(f.file(), original) << r.fault;
        EXPECT_EQ(get(*ini, u"a", u"k"), "2") << r.fault;   // pending: no reload drops it
        EXPECT_EQ(get(*ini, u"a", u"d"), "<none>") << r.fault;
        f.disk.lines_until_full = -1;
        f.disk.fail_copy = f.disk.no_temp = false;
        EXPECT_TRUE(ini->flush()) << r.fault;
        EXPECT_EQ(f.file(), "[a]\nk=2\n[c]\nnew=1\n") << r.fault;
    }
}

TEST(cached_ini, another_programs_key_and_ours_both_reach_the_file)
{
    cached_fixture f;
    auto a = f.open("[s]\nk=1\n");
    a->put_string(u"s", u"k", u"2", true);
    f.advance(500);
    // Another program adds x within the write delay.
    auto b = std::make_unique<cl::cached_ini>();
    b->storage = &f.disk;
    b->timer = &f.timer;
    b->set_file(path, false);
    b->put_string(u"s", u"x", u"7", true);
    EXPECT_TRUE(b->flush());
    f.advance(1500);                            // a's write-back merges into b's file
    EXPECT_EQ(f.file(), "[s]\nk=2\nx=7\n");
    EXPECT_EQ(get(*a, u"s", u"x"), "7");        // a reads x fresh
    EXPECT_EQ(get(*b, u"s", u"k"), "2");

    // An edit by hand while a change is pending: the change is merged into
    // the edited file first, then the file is loaded.
    f.disk.write(path, "; edited\n[s]\nk=2\nx=8\n");
    a->put_string(u"s", u"y", u"1", false);
    EXPECT_EQ(get(*a, u"s", u"x"), "8");
    EXPECT_EQ(f.file(), "; edited\n[s]\nk=2\nx=8\ny=1\n");
}

TEST(cached_ini, deleted_keys_and_sections_do_not_come_back_after_a_reload)
{
    cached_fixture f;
    auto ini = f.open("[s]\nk=1\nj=1\n[t]\nz=1\n");
    ini->put_string(u"s", u"k", u"2", false);
    ini->delete_key(u"s", u"k");                // changed, then deleted
    ini->delete_section(u"t");
    EXPECT_TRUE(ini->has_section(u"t")) << "kept until the write-back";
    f.advance(2000);
    EXPECT_EQ(f.file(), "[s]\nj=1\n");
    EXPECT_TRUE(ini->reload_locked());
    EXPECT_EQ(get(*ini, u"s", u"k"), "<none>");
    EXPECT_FALSE(ini->has_section(u"t"));
}

TEST(cached_ini, missing_file_and_the_freshness_check)
{
    cached_fixture f;
    auto ini = f.open();
    EXPECT_EQ(get(*ini, u"s", u"k"), "<none>");
    f.disk.write(path, "[s]\nk=1\n");
    EXPECT_EQ(get(*ini, u"s", u"k"), "1");      // interval 0: every fresh read looks

    {
        cl::mutex_auto guard(&ini->lock);
        ini->refresh_interval = 1000;
    }
    f.disk.write(path, "[s]\nk=2\n");
    std::u16string v;
    EXPECT_TRUE(ini->get_string(u"s", u"k", v));
    EXPECT_EQ(v, u"1");                         // the plain read never looks
    EXPECT_EQ(get(*ini, u"s", u"k"), "1");      // loaded less than the interval ago
    f.advance(1000);
    EXPECT_EQ(get(*ini, u"s", u"k"), "2");
    f.disk.write(path, "[s]\nk=3\n");
    EXPECT_EQ(get(*ini, u"s", u"k"), "2");      // checked just now
    f.advance(1000);
    EXPECT_EQ(get(*ini, u"s", u"k"), "3");

    // The file disappears: without pending changes the cache empties; with
    // them the write-back makes the file anew from the changed sections.
    f.disk.remove(path);
    f.advance(1000);
    EXPECT_EQ(get(*ini, u"s", u"k"), "<none>");
    ini->put_string(u"n", u"a", u"1", false);
    f.disk.write(path, "[other]\nq=1\n");
    f.disk.remove(path);
    f.advance(1000);
    EXPECT_EQ(get(*ini, u"n", u"a"), "1");
    EXPECT_EQ(f.file(), "[n]\na=1\n");
}

// No timer thread here: the writer is the only thread that waits with a
// time-out, so the test knows when it pauses.
TEST(cached_ini, a_file_held_open_elsewhere_is_retried_for_five_seconds)
{
    nt::fake_clock clock;
    ini_test::memory_storage disk;
    disk.write(path, "[s]\nk=1\n");
    cl::cached_ini ini;
    ini.storage = &disk;
    ini.timer = nullptr;
    ini.set_file(path, false);
    ini.put_string(u"s", u"k", u"2", true);
    {
        std::lock_guard l(disk.mutex);
        disk.files[path].readers++;             // someone reads it and denies writing
    }
    std::atomic<int> result{-1};
    std::thread writer([&] { result = ini.flush() ? 1 : 0; });
    // Each step ends any pause (50 to 249 ms); a step may come before the
    // writer woke from the last one, so there are at least as many steps as
    // pauses.
    int steps = 0;
    for (;;) {
        while (nt::timed_waiters() == 0 && result < 0)
            std::this_thread::yield();
        if (result >= 0)
            break;
        clock.advance_ms(250);
        ++steps;
    }
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(steps, 21);                       // pauses adding up to 5000 ms or more
    EXPECT_EQ(disk.text(path), "[s]\nk=1\n");
    {
        std::lock_guard l(disk.mutex);
        disk.files[path].readers--;
    }
    EXPECT_TRUE(ini.flush());
    EXPECT_EQ(disk.text(path), "[s]\nk=2\n");
}

TEST(cached_ini, pending_changes_are_written_at_close_and_destruction)
{
    cached_fixture f;
    auto ini = f.open("[s]\nk=1\n");
    ini->put_string(u"s", u"k", u"2", true);
    ini->close();
    EXPECT_EQ(f.file(), "[s]\nk=2\n");
    ini->put_string(u"s", u"k", u"3", true);    // closed: stays in memory
    f.advance(5000);
    EXPECT_EQ(f.file(), "[s]\nk=2\n");

    auto other = f.open();
    other->set_section(u"s", {u"a = 1", u";c"});
    other.reset();
    EXPECT_EQ(f.file(), "[s]\na=1\n;c\n");
}

}  // namespace
