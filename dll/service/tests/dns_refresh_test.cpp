// dns_refresh_test.cpp: the DNS refresher's refreshes with the driver, the
// lookups and the DNS cache service played by the test, on a clock of the
// test's own: when names are looked up, given up, kept in use and dropped,
// the 750 cap, the flag that stops the refresher, and the section
// "dns_hosts" written and read back.
#include "dll/service/dns_refresh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/text/utf8.h"
#include "platform/machine/test_root.h"

namespace dns_refresh_test {

struct refresher_fixture : ::testing::Test {
    velkond::dns_refresh_t r;
    int64_t clock = 1'800'000'000;
    std::u16string names_reply;           // the driver's reply to "@dns_names"
    std::u16string store_reply = u"store_dns_names=1";
    int32_t service_state = 4;
    std::map<std::u16string, uint32_t> ttl;   // a name without a TTL fails
    std::vector<std::string> looked_up;
    std::vector<std::string> commands;

    void SetUp() override
    {
        r.now = [this] { return clock; };
        r.command = [this](std::u16string_view c, std::u16string& reply) {
            commands.push_back(cl::to_utf8(c));
            reply = c == u"@dns_names" ? names_reply : store_reply;
            return true;
        };
        r.lookup = [this](std::u16string_view name, uint16_t type, uint32_t& out) {
            looked_up.push_back(cl::to_utf8(name) + "/" + std::to_string(type));
            auto it = ttl.find(std::u16string(name));
            if (it == ttl.end())
                return false;
            out = it->second;
            return true;
        };
        r.cache_service_state = [this] { return service_state; };
    }
    // One refresh at the clock's time, after moving it on.
    void refresh_after(int64_t seconds)
    {
        clock += seconds;
        looked_up.clear();
        velkond::send_dns_names(r, clock);
    }
    static std::u16string key(uint32_t type, const char16_t* name) { return std::u16string(1, char16_t(type)) + name; }
};

TEST_F(refresher_fixture, lookups_follow_the_records_time_to_live)
{
    names_reply = u"1, a.example, 1, 28,b.example,0, 1,bad name,1, 1,c.example,2, 1,short.example,1, 1,x";
    ttl = {{u"a.example", 300}, {u"b.example", 300}, {u"short.example", 30}};
    // A new name is looked up in the same refresh; a name that breaks the
    // rule is not taken; a failed lookup gives the name up.
    refresh_after(0);
    EXPECT_EQ(looked_up, (std::vector<std::string>{"a.example/1", "c.example/1", "short.example/1", "b.example/28"}));
    EXPECT_EQ(r.names.size(), 4u);
    EXPECT_EQ(r.names[key(1, u"c.example")].short_ttl, 3);
    // TTL 300: not again until less than 60 s remain (after 240 s); TTL 30:
    // looked up each refresh until three short answers in a row retire it.
    names_reply.clear();
    refresh_after(5);
    EXPECT_EQ(looked_up, (std::vector<std::string>{"short.example/1"}));
    refresh_after(235);   // 240 s: 60 s remain, not less
    EXPECT_EQ(looked_up, (std::vector<std::string>{"short.example/1"}));   // its third short answer
    refresh_after(5);
    EXPECT_EQ(looked_up, (std::vector<std::string>{"a.example/1", "b.example/28"}));
    refresh_after(5);
    EXPECT_TRUE(looked_up.empty());
    EXPECT_EQ(r.names[key(1, u"short.example")].short_ttl, 3);
}

// A name the driver reports with no more answers than the refresher caused
// is not in use: its last seen stays, and it goes 48 hours after it.
TEST_F(refresher_fixture, names_in_use_stay_and_unused_ones_expire)
{
    names_reply = u"1,used.example,0,1,idle.example,0";
    ttl = {{u"used.example", 3600}, {u"idle.example", 3600}};
    refresh_after(0);
    const int64_t first = clock;
    names_reply = u"1,used.example,5,1,idle.example,1";
    for (int i = 0; i < 16; ++i)   // a maintenance at 90000 s keeps both
        refresh_after(10000);
    EXPECT_EQ(r.names[key(1, u"used.example")].last_seen, clock);
    ASSERT_EQ(r.names.count(key(1, u"idle.example")), 1u);
    EXPECT_EQ(r.names[key(1, u"idle.example")].last_seen, first);
    while (r.refresh_counter != 9)
        refresh_after(10000);
    refresh_after(10000);   // the maintenance at 200000 s
    EXPECT_EQ(r.names.count(key(1, u"idle.example")), 0u);
    EXPECT_EQ(r.names.count(key(1, u"used.example")), 1u);
}

TEST_F(refresher_fixture, the_oldest_go_above_750_names)
{
    for (int i = 0; i < 800; ++i)
        r.names[key(1, (u"n" + cl::from_utf8(std::to_string(i)) + u".example").c_str())].last_seen = clock - 800 + i;
    r.refresh_counter = 9;
    names_reply.clear();
    r.names_wanted = false;   // no lookups
    store_reply = u"x";
    refresh_after(0);
    EXPECT_EQ(r.names.size(), 750u);
    EXPECT_EQ(r.names.count(key(1, u"n49.example")), 0u);
    EXPECT_EQ(r.names.count(key(1, u"n50.example")), 1u);
}

// The DNS cache service stopped: no names asked, no lookups, until a
// maintenance finds it running and "store_dns_names" not 0.
TEST_F(refresher_fixture, a_stopped_cache_service_stops_the_refresher)
{
    names_reply = u"1,a.example,1";
    ttl = {{u"a.example", 10}};
    service_state = 1;
    r.refresh_counter = 9;
    refresh_after(0);
    EXPECT_FALSE(r.names_wanted);
    commands.clear();
    for (int i = 0; i < 9; ++i)
        refresh_after(5);
    EXPECT_TRUE(looked_up.empty());
    EXPECT_TRUE(commands.empty());
    service_state = 4;
    refresh_after(5);
    EXPECT_EQ(commands, (std::vector<std::string>{"@gset store_dns_names"}));
    EXPECT_TRUE(r.names_wanted);
    EXPECT_EQ(looked_up, (std::vector<std::string>{"a.example/1"}));
    // "store_dns_names=0" turns it off again; a reply without "=" leaves it.
    store_reply = u"store_dns_names = 0";
    while (r.refresh_counter != 9)
        refresh_after(5);
    refresh_after(5);
    EXPECT_FALSE(r.names_wanted);
}

TEST_F(refresher_fixture, dns_hosts_keeps_what_is_worth_keeping)
{
    machine::test_root root;
    const std::filesystem::path file = root.path() / "c/ProgramData/Tumo/korvalune/global.ini";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "[dns_hosts]\r\nold.example=1,5\r\nbad name=1,5\r\nthree.example=1,2,3\r\n"
                           "six.example=28,-7\r\n";
    cl::cached_ini ini;
    ini.set_file(u"C:\\ProgramData\\Tumo\\korvalune\\global.ini", true);
    velkond::dns_load(r, ini);
    ASSERT_EQ(r.names.size(), 2u);
    EXPECT_EQ(r.names[key(1, u"old.example")].last_seen, 5);
    EXPECT_EQ(r.names[key(28, u"six.example")].last_seen, -7);

    r.names.clear();
    r.names[key(1, u"a.example")].last_seen = clock;
    r.names[key(28, u"b.example")].last_seen = clock - 172800;
    r.names[key(28, u"old.example")].last_seen = clock - 172801;
    r.names[key(5, u"cname.example")].last_seen = clock;
    r.names[key(1, u"short.example")] = {0, 3, clock, 0};
    velkond::dns_save(r, ini, clock);
    {
        cl::mutex_auto guard(&ini.lock);
        ASSERT_TRUE(ini.write_back(guard));
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string t = std::to_string(clock);
    EXPECT_NE(text.str().find("[dns_hosts]\r\na.example=1," + t + "\r\nb.example=28," +
                              std::to_string(clock - 172800) + "\r\n"),
              std::string::npos)
        << text.str();
    EXPECT_EQ(text.str().find("old.example"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("cname"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("short"), std::string::npos) << text.str();
    ini.close();
}

TEST(split_list, fields_trimmed_and_empty_ones_skipped)
{
    std::vector<std::u16string_view> out;
    velkond::split_list(u" a ,\t,b\r\n,, c", out);
    EXPECT_EQ(out, (std::vector<std::u16string_view>{u"a", u"b", u"c"}));
}

}  // namespace dns_refresh_test
