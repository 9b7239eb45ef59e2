// settings_nodes_test.cpp: the metadata-dump settings copied into
// global.ini (complete, too new, incomplete games, the driver's own key)
// and settings.ini replaced from the loopback web service (another version,
// no local version, refused downloads, a write that fails, the switch).
#include "demon/update/settings_nodes.h"

#include <signal.h>
#include <sys/resource.h>

#include "demon/update/tests/update_fixture.h"

namespace {

using update_test::utf8;
using update_test::web_origin;

// Feeds versions documents to the two settings steps and compares the ini files and driver
// commands they leave behind. The meta-dump tests fill global.ini with old keys, run the step and
// look the keys up again. The settings.ini tests write a local file, serve another from the
// fixture's web origin and check the file's text together with the recorded commands, since a
// reload may follow only a completed replacement. Tests that run several cases set the local state
// up anew for each case.
struct settings_nodes : update_test::update_fixture {
    cl::xml_doc doc;
    void load(const std::string& inside)
    {
        ASSERT_TRUE(doc.load_xml("<versions><korvalune>" + inside + "</korvalune></versions>", false));
    }
    // Tells a missing key, "(none)", from a key that is present with an empty value, "", a
    // difference the meta-dump tests depend on.
    std::string global(const char16_t* section, const char16_t* key)
    {
        std::u16string v;
        return global_ini.get_string_fresh(section, key, v) ? utf8(v) : "(none)";
    }
    std::filesystem::path settings_path() { return host(env.data_dir + u"settings.ini"); }
};

// In the order of the values array in the first test, which pairs the two by index.
const char* const meta_keys[] = {"meta_dump_freq",      "meta_dump_dur",      "meta_dump_size",
                                 "meta_dump_game_freq", "meta_dump_game_dur", "meta_dump_game_size"};

// Widens char by char, which is enough for the ASCII key names used here.
std::u16string wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }

TEST_F(settings_nodes, a_complete_meta_dump_element_is_copied_into_global_ini)
{
    global_ini.put_string(u"all", u"meta_dump_last", u"12345", true);
    // Mixed case, to show that the prefix is matched without regard to case.
    global_ini.put_string(u"all", u"Meta_Dump_Old", u"1", true);
    global_ini.put_string(u"all", u"server_port", u"1487", true);
    global_ini.put_string(u"meta_dump_game", u"old.exe", u"1,2,3", true);
    // The min_version is the highest the fixture's own version meets, as the next test's refusal
    // of one build more shows. The empty game_size must still arrive as a present, empty key,
    // because the step does not require the game values.
    load("<meta_dump min_version=\"13.10.3004\" dump_freq=\"60\" dump_dur=\"10\" dump_size=\"4k\" game_freq=\"30\""
         " game_dur=\"5\" game_size=\"\">"
         "<game exe=\"a.exe\" freq=\"1\" dur=\"2\" size=\"3\"/>"
         "<game exe=\"b.exe\" freq=\"4\" dur=\"5\"/>"
         "<game exe=\"c.exe\" freq=\"7\" dur=\"8\" size=\"9\"/></meta_dump>");
    demon::apply_meta_dump(env, doc);
    const char* values[] = {"60", "10", "4k", "30", "5", ""};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(global(u"all", wide(meta_keys[i]).c_str()), values[i]) << meta_keys[i];
    EXPECT_EQ(global(u"all", u"meta_dump_last"), "12345") << "the driver's own key stays";
    EXPECT_EQ(global(u"all", u"Meta_Dump_Old"), "(none)");
    EXPECT_EQ(global(u"all", u"server_port"), "1487");
    EXPECT_EQ(global(u"meta_dump_game", u"a.exe"), "1,2,3");
    EXPECT_EQ(global(u"meta_dump_game", u"b.exe"), "(none)") << "a game without size";
    EXPECT_EQ(global(u"meta_dump_game", u"c.exe"), "7,8,9");
    EXPECT_EQ(global(u"meta_dump_game", u"old.exe"), "1,2,3") << "game entries are never removed";
    // Written back to the file.
    const std::string file = read_file(host(env.data_dir + u"global.ini"));
    EXPECT_NE(file.find("meta_dump_freq=60"), std::string::npos) << file;
}

TEST_F(settings_nodes, too_new_incomplete_or_absent_elements_remove_the_keys_and_write_none)
{
    // One build above the accepted 13.10.3004, so the whole element is refused, its game entry
    // included.
    const std::string too_new = "<meta_dump min_version=\"13.10.3005\" dump_freq=\"60\" dump_dur=\"10\" dump_size=\"4\">"
                                "<game exe=\"a.exe\" freq=\"1\" dur=\"2\" size=\"3\"/></meta_dump>";
    // After the too new element come one without dump_size, one without min_version, and no
    // element at all.
    for (const std::string& inside : {too_new, std::string("<meta_dump min_version=\"1.0.0\" dump_freq=\"60\" dump_dur=\"10\"/>"),
                                      std::string("<meta_dump dump_freq=\"60\" dump_dur=\"10\" dump_size=\"4\"/>"),
                                      std::string("")}) {
        SCOPED_TRACE(inside);
        // Put back in each round because the step of the round before removed them; otherwise the
        // "(none)" checks would prove nothing.
        for (const char* key : meta_keys) global_ini.put_string(u"all", wide(key), u"old", true);
        global_ini.put_string(u"all", u"meta_dump_last", u"777", true);
        cl::xml_doc d;
        ASSERT_TRUE(d.load_xml("<versions><korvalune>" + inside + "</korvalune></versions>", false));
        demon::apply_meta_dump(env, d);
        for (const char* key : meta_keys) EXPECT_EQ(global(u"all", wide(key).c_str()), "(none)") << key;
        EXPECT_EQ(global(u"all", u"meta_dump_last"), "777");
        EXPECT_EQ(global(u"meta_dump_game", u"a.exe"), "(none)");
    }
}

TEST_F(settings_nodes, another_server_version_replaces_settings_ini_and_reloads_the_driver)
{
    // The served file says version 5 in both rounds, so in the round with "20" the version found
    // at the end can only come from the stamp.
    const std::string served = "[All]\r\nversion=5\r\n[higherprogs]\r\ngame.exe=1\r\n";
    web.set("/settings/settings.ini", web_origin::reply(200, served));
    for (const char* server : {"5", "20"}) {   // lower and higher than the local 10
        SCOPED_TRACE(server);
        commands.clear();
        // The local file has a section that the served one lacks, to show that the file is
        // replaced and not merged.
        write_file(settings_path(), "[All]\r\nversion=10\r\n[lowprogs]\r\nold.exe=1\r\n");
        load("<settings_ini version=\"" + std::string(server) + "\" location=\"/settings/settings.ini\"/>");
        demon::apply_settings_ini(env, doc);
        const std::string now = read_file(settings_path());
        EXPECT_NE(now.find("game.exe=1"), std::string::npos) << now;
        EXPECT_EQ(now.find("old.exe"), std::string::npos);
        EXPECT_NE(now.find("version=" + std::string(server)), std::string::npos) << now;
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(utf8(commands[0]), "@reload");
    }
    // The download passes through a temporary file beside settings.ini; after two successful
    // rounds it must be gone.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(host(env.data_dir))) left.push_back(e.path().filename());
    EXPECT_EQ(std::count(left.begin(), left.end(), "settings.ini.download"), 0);
}

TEST_F(settings_nodes, settings_ini_stays_when_the_step_has_no_reason_or_no_file)
{
    const std::string local = "[All]\r\nversion=10\r\n[lowprogs]\r\nold.exe=1\r\n";
    web.set("/s.ini", web_origin::reply(200, "[All]\r\nversion=11\r\n"));
    web.set("/missing.ini", web_origin::reply(404, "no"));
    // 300 is the first status past the accepted range of 200 to 299. The body is not empty, so the
    // refusal rests on the status alone.
    web.set("/redirect.ini", web_origin::reply(300, "[All]\r\n"));
    web.set("/empty.ini", web_origin::reply(200, ""));
    struct row {
        const char* name;
        std::string local;
        std::string element;
    };
    // The first four rows name /s.ini but must stop before the request, which the list of fetched
    // paths confirms at the end. The last three do reach the service and are refused by what comes
    // back.
    for (const row& r : {row{"no local version", "[lowprogs]\r\nold.exe=1\r\n", "<settings_ini version=\"11\" location=\"/s.ini\"/>"},
                         row{"no local file", "", "<settings_ini version=\"11\" location=\"/s.ini\"/>"},
                         row{"same version", local, "<settings_ini version=\"10\" location=\"/s.ini\"/>"},
                         row{"no server version", local, "<settings_ini location=\"/s.ini\"/>"},
                         row{"no location", local, "<settings_ini version=\"11\"/>"},
                         row{"no element", local, ""},
                         row{"404", local, "<settings_ini version=\"11\" location=\"/missing.ini\"/>"},
                         row{"300", local, "<settings_ini version=\"11\" location=\"/redirect.ini\"/>"},
                         row{"empty body", local, "<settings_ini version=\"11\" location=\"/empty.ini\"/>"}}) {
        SCOPED_TRACE(r.name);
        // Removed first, so that the row without local text starts without a file instead of
        // inheriting the one from the row before.
        std::filesystem::remove(settings_path());
        if (!r.local.empty()) write_file(settings_path(), r.local);
        cl::xml_doc d;
        ASSERT_TRUE(d.load_xml("<versions><korvalune>" + r.element + "</korvalune></versions>", false));
        demon::apply_settings_ini(env, d);
        // In the row without a local file this relies on read_file giving an empty text for a
        // missing file.
        EXPECT_EQ(read_file(settings_path()), r.local);
        EXPECT_TRUE(commands.empty());
    }
    // Neither the file without a version nor the same version was fetched.
    for (const std::string& p : web.paths()) EXPECT_NE(p, "/s.ini");
}

TEST_F(settings_nodes, a_write_that_fails_leaves_the_old_file_and_version)
{
    const std::string local = "[All]\r\nversion=10\r\n";
    write_file(settings_path(), local);
    // A little over 256 KiB: more than four times the limit set below, yet under the 1 MiB part
    // size, so the failure falls in the first write_file call.
    web.set("/big.ini", web_origin::reply(200, "[All]\r\nversion=11\r\n" + std::string(256 * 1024, ';')));
    load("<settings_ini version=\"11\" location=\"/big.ini\"/>");
    // Files of this process may grow to 64 KiB only while the step runs.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. Ignored, it
    // lets the write come back short or with an error, which the step has to handle.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    // Copied so that the hard limit stays as it is; a process may raise its soft limit again up to
    // that value.
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    demon::apply_settings_ini(env, doc);
    // Undone before the expectations, so that the reading and reporting below run under the normal
    // limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(read_file(settings_path()), local);
    EXPECT_TRUE(commands.empty());
    // The partly written download must be removed as well, not just kept from replacing the old
    // file.
    for (const auto& e : std::filesystem::directory_iterator(host(env.data_dir)))
        EXPECT_NE(e.path().filename(), "settings.ini.download");
}

TEST_F(settings_nodes, the_switch_is_on_by_default_and_its_first_toggle_writes_zero)
{
    write_file(settings_path(), "[All]\r\nversion=10\r\n");
    web.set("/s.ini", web_origin::reply(200, "[All]\r\nversion=11\r\n"));
    load("<settings_ini version=\"11\" location=\"/s.ini\"/>");
    demon::toggle_update_settings_ini(env);
    EXPECT_EQ(utf8(user(u"update_settings_ini")), "0");
    // The versions differ, 10 against 11, and the file is being served, so nothing but the switch
    // can hold the step back.
    demon::apply_settings_ini(env, doc);
    EXPECT_TRUE(commands.empty()) << "switched off";
    demon::toggle_update_settings_ini(env);
    EXPECT_EQ(utf8(user(u"update_settings_ini")), "1");
    demon::apply_settings_ini(env, doc);
    EXPECT_EQ(commands.size(), 1u);
    // Absent: on.
    user_ini.delete_key(u"update", u"update_settings_ini");
    // The step before left version 11, equal to the server's; without going back to 10 the step
    // would stop at that comparison and the default would stay untested.
    write_file(settings_path(), "[All]\r\nversion=10\r\n");
    demon::apply_settings_ini(env, doc);
    // The list is not cleared in between, so the second reload adds to the first.
    EXPECT_EQ(commands.size(), 2u);
}

}  // namespace
