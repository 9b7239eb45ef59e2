// prio_lists_test.cpp: the priority lists through the utility commands:
// loading, listing, changing and restoring, and the refused commas.
#include <gtest/gtest.h>

#include <fstream>

#include "common/file/folders.h"
#include "dll/web/tests/web_fixture.h"

using namespace web_test;

namespace {

// The fixture seeds a settings.ini and a user.ini with priority entries, and the tests list,
// change and restore them through the utility commands. An entry is a program or protocol name
// under a priority section, with a filter and a description as its value. A user entry overrides
// the one in the settings, which the listing shows as c (in effect), u (user) and s (settings).
// Each test starts the server itself, after the files are in place.
class prio_lists : public web_fixture {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(data_dir());
        // one.exe has no description and three.exe has a comma too many, so neither of them loads.
        write_file("settings.ini",
                   "[highprogs]\ngame.exe=games,Some Game\none.exe=games\nthree.exe=games, Some, Game\n"
                   "[lowprots]\nHTTP_C=web,Web pages\n");
        write_file("user.ini", "[normalprogs]\nmine.exe=tools,My Tool\n");
    }
    // Answers the raw body, so that refusals can be compared in the same way as lists.
    std::string list(const std::string& query) { return get("/util?f=get_prio_list&" + query).body; }
};

}  // namespace

TEST_F(prio_lists, entries_load_from_both_files_and_list_by_filter)
{
    start_server();
    // The filter matches in any case, and game.exe is the only one of the three "games" lines to
    // appear.
    EXPECT_EQ(list("d=progs&filter=GAMES"),
              "[{\"exe\":\"game.exe\",\"c\":\"high\",\"u\":\"\",\"s\":\"high\",\"f\":\"games\",\"d\":\"Some Game\"}]");
    EXPECT_EQ(list("d=prog&filter=tools"),
              "[{\"exe\":\"mine.exe\",\"c\":\"normal\",\"u\":\"normal\",\"s\":\"\",\"f\":\"tools\",\"d\":\"My Tool\"}]");
    EXPECT_EQ(list("d=prots&filter=web"),
              "[{\"exe\":\"HTTP_C\",\"c\":\"low\",\"u\":\"\",\"s\":\"low\",\"f\":\"web\",\"d\":\"Web pages\"}]");
    EXPECT_EQ(list("d=x&filter=web"), "unknown set (prot/prog)");
    EXPECT_EQ(list("d=progs"), "filter missing");
    // Used programs only: no usage log names game.exe.
    EXPECT_EQ(list("d=progs&filter=games&used_only="), "[]");
    // The parameter's presence with an empty value turns the restriction on, as above; "0" turns
    // it off.
    EXPECT_NE(list("d=progs&filter=games&used_only=0"), "[]");
}

TEST_F(prio_lists, set_item_prio_moves_a_program_and_back)
{
    start_server();
    struct row { std::string query, body; };
    // Each of the first three rows breaks one rule and gets that rule's message; the valid last
    // row is answered with the new priority.
    const row rows[] = {
        {"d=x&k=a&v=low&filter=f", "unknown set (prot/prog)"},
        {"d=prog&v=low&filter=f", "missing parameter k, v or filter"},
        {"d=prog&k=a&v=top&filter=f", "invalid prio in v"},
        {"d=prog&k=game.exe&v=low&filter=games&flush=1", "low"},
    };
    for (const row& r : rows) EXPECT_EQ(get("/util?f=set_item_prio&" + r.query).body, r.body) << r.query;
    const std::string user = read_file("user.ini");
    // If the entry were missing, find would give npos and this comparison could still hold, hence
    // the separate check that follows. The description was not sent; it comes from the settings
    // entry.
    EXPECT_LT(user.find("[lowprogs]"), user.find("game.exe=games,Some Game")) << user;
    EXPECT_NE(user.find("game.exe=games,Some Game"), std::string::npos) << user;
    EXPECT_NE(list("d=progs&filter=games").find("\"c\":\"low\",\"u\":\"low\",\"s\":\"high\""), std::string::npos);
    EXPECT_EQ(get("/util?f=set_item_prio&d=prog&k=game.exe&v=high&filter=games&flush=1").body, "high");
    // Back at the priority that settings.ini gives, the program needs no override, so its user
    // entry is removed instead of being rewritten as high.
    EXPECT_EQ(read_file("user.ini").find("game.exe"), std::string::npos) << read_file("user.ini");
    EXPECT_NE(list("d=progs&filter=games").find("\"c\":\"high\",\"u\":\"\""), std::string::npos);
}

TEST_F(prio_lists, a_new_name_is_added_and_deleted)
{
    start_server();
    // The filter is stored in lower case: "Tools" becomes "tools". The flush=1 matters because the
    // file is read right after the reply.
    EXPECT_EQ(get("/util?f=set_item_prio&d=progs&k=new.exe&v=normal&filter=Tools&desc=New%20one&flush=1").body,
              "normal");
    EXPECT_NE(read_file("user.ini").find("new.exe=tools,New one"), std::string::npos) << read_file("user.ini");
    EXPECT_NE(list("d=progs&filter=tools").find("{\"exe\":\"new.exe\",\"c\":\"normal\",\"u\":\"normal\",\"s\":\"\","
                                                 "\"f\":\"tools\",\"d\":\"New one\"}"),
              std::string::npos);
    EXPECT_EQ(get("/util?f=set_item_prio&d=progs&k=new.exe&v=del&filter=tools&flush=1").body, "del");
    EXPECT_EQ(read_file("user.ini").find("new.exe"), std::string::npos);
    // The name was in user.ini only, so deleting it there removes it from the list as well.
    EXPECT_EQ(list("d=progs&filter=tools").find("new.exe"), std::string::npos);
}

TEST_F(prio_lists, a_comma_in_the_description_or_filter_is_refused)
{
    start_server();
    // A comma separates filter from description in the stored line, so "tools,a,b" would have the
    // same shape as the three.exe line that fails to load.
    EXPECT_EQ(get("/util?f=set_item_prio&d=progs&k=c.exe&v=low&filter=tools&desc=a,b&flush=1").body,
              "comma in desc or filter");
    EXPECT_EQ(get("/util?f=set_item_prio&d=progs&k=c.exe&v=low&filter=a,b&flush=1").body, "comma in desc or filter");
    EXPECT_EQ(read_file("user.ini").find("c.exe"), std::string::npos);
    // Without desc the name is the description.
    EXPECT_EQ(get("/util?f=set_item_prio&d=progs&k=c.exe&v=low&filter=tools&flush=1").body, "low");
    EXPECT_NE(read_file("user.ini").find("c.exe=tools,c.exe"), std::string::npos);
}

TEST_F(prio_lists, restore_defaults_copies_one_set_from_the_install_folder)
{
    // The folder "c" under the test root stands for drive C:, so this is the same place as the
    // Windows path registered below.
    const std::filesystem::path install = std::filesystem::path(root.path()) / "c" / "Program Files" / "Korvalune";
    std::filesystem::create_directories(install);
    std::ofstream(install / "default_settings.ini") << "[higherprogs]\nd.exe=games,Default Game\n";
    ASSERT_TRUE(cl::reg_write_install_dir(u"korvalune", u"", u"C:\\Program Files\\Korvalune\\"));
    start_server();
    EXPECT_EQ(get("/util?f=restore_defaults&d=x").body, "unknown set to restore");
    EXPECT_EQ(get("/util?f=restore_defaults&d=progs").body, "ok");
    const std::string settings = read_file("settings.ini");
    // Programs are replaced as a whole: game.exe goes, d.exe comes in, and the user's mine.exe is
    // dropped too. The protocol entry stays, although the defaults hold none, because only one set
    // was restored.
    EXPECT_EQ(settings.find("game.exe"), std::string::npos) << settings;
    EXPECT_NE(settings.find("d.exe=games,Default Game"), std::string::npos) << settings;
    EXPECT_NE(settings.find("HTTP_C=web,Web pages"), std::string::npos) << settings;
    EXPECT_EQ(read_file("user.ini").find("mine.exe"), std::string::npos);
    // The running server already lists the restored entry, without a restart.
    EXPECT_EQ(list("d=progs&filter=games"),
              "[{\"exe\":\"d.exe\",\"c\":\"higher\",\"u\":\"\",\"s\":\"higher\",\"f\":\"games\",\"d\":\"Default Game\"}]");
}
