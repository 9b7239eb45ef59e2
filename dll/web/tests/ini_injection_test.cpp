// ini_injection_test.cpp: CR, LF and NUL in the sections, keys and values
// that the pages send (through "/ini", "/util?f=param", set_network_entry
// and set_item_prio) would add lines and sections of their own to the ini
// files, and other names would read back as other sections and keys: every
// such request is answered with the refusal, and after the write-backs the
// four files hold what they held before.
#include <gtest/gtest.h>

#include "dll/web/tests/web_fixture.h"
#include "dll/web/util_handler.h"

using namespace web_test;

class ini_injection : public web_fixture {
protected:
    // The four files with a little in them, and the server on them.
    void SetUp() override
    {
        std::filesystem::create_directories(data_dir());
        write_file("user.ini", "[iplist]\r\nipfilter=\r\n[normalprogs]\r\nmine.exe=tools,My Tool\r\n");
        write_file("data.ini", "[WAN-My DSL]\r\nMaxRx=1\r\n");
        write_file("settings.ini", "[highprogs]\r\ngame.exe=games,Some Game\r\n");
        start_server();
        for (const char* f : files) before[f] = read_file(f);
    }
    // Writes back what each file holds in memory; each still holds what
    // it held at the start.
    void expect_files_as_before()
    {
        for (const char* f : {"g", "d", "u", "s"}) EXPECT_EQ(get(std::string("/ini?f=") + f + "&cmd=flush").body, "ok");
        for (const char* f : files) EXPECT_EQ(read_file(f), before[f]) << f;
    }

    static constexpr const char* files[] = {"global.ini", "data.ini", "user.ini", "settings.ini"};
    std::map<std::string, std::string> before;
};

TEST_F(ini_injection, line_breaks_and_nul_from_every_writer_leave_the_files_unchanged)
{

    // Each break in its escaped forms: CR LF, LF, CR, NUL.
    const std::string breaks[] = {"%0d%0a", "%0a", "%0d", "%00"};
    for (const std::string& b : breaks) {
        const std::string line = b + "[param]" + b + "fwlog%3d0";
        const std::string queries[] = {
            "/ini?f=g&cmd=set&s=All&k=x&v=1" + line,
            "/ini?f=u&cmd=set&s=iplist" + b + "[x]&k=ipfilter&v=1",
            "/ini?f=s&cmd=set&s=highprogs&k=a" + b + "b&v=1",
            "/ini?f=d&cmd=del&s=WAN-My%20DSL&k=MaxRx" + b + "x",
            "/util?f=param&k=x&v=1" + line,
            "/util?f=param&d=All" + b + "[x]&k=x&v=1",
            "/util?f=param&k=x" + b + "y&v=1",
            // The state in global.ini is fine; a later value is not: nothing
            // at all is written.
            "/util?f=set_network_entry&is_wan=1&entry_name=My%20DSL&st=1&MaxRx=5" + line,
            "/util?f=set_network_entry&is_wan=1&entry_name=My" + b + "DSL&st=1",
            "/util?f=set_network_entry&entry_name=Home&st=2" + b + "x%3d1",
            "/util?f=set_network_entry&entry_name=Home&mac=00-11" + b + "[x]&use_variance=1",
            "/util?f=set_network_entry&is_wan=1&entry_name=My%20DSL&Max" + b + "Rx=5",
            "/util?f=set_item_prio&d=progs&k=new.exe&v=low&filter=tools&desc=New" + b + "[lowprogs]&flush=1",
            "/util?f=set_item_prio&d=progs&k=new" + b + ".exe&v=low&filter=tools&flush=1",
            "/util?f=set_item_prio&d=progs&k=new.exe&v=low&filter=to" + b + "ols&flush=1",
        };
        for (const std::string& q : queries) {
            const reply got = get(q);
            EXPECT_EQ(got.status, 200) << q;
            EXPECT_EQ(got.body, web::ini_text_refused) << q;
        }
    }
    expect_files_as_before();
    // The refused name did not reach the priority list either.
    EXPECT_EQ(get("/util?f=get_prio_list&d=progs&filter=tools").body.find("new"), std::string::npos);
    // A clean change still goes through.
    EXPECT_EQ(get("/util?f=param&k=x&v=1").body, "1");
    EXPECT_NE(read_file("global.ini").find("x=1"), std::string::npos);
}

// A ']' in a section name ends its header early, a '=' in a key splits its
// line there, and a key that begins with '[' reads as a header that takes
// the keys after it: every page writer answers them with the refusal and
// the files keep what they held. A
// priority entry that the next load would drop (an empty or padded
// description or filter) is refused with its own reply, and the list keeps
// what it held.
TEST_F(ini_injection, names_the_reader_would_read_otherwise_leave_the_files_unchanged)
{
    const std::string refused_queries[] = {
        "/ini?f=g&cmd=set&s=All%5Dx&k=x&v=1",
        "/ini?f=g&cmd=set&s=All&k=x%3Dy&v=1",
        "/ini?f=u&cmd=set&s=iplist&k=%5Bparam%5D&v=1",
        "/ini?f=s&cmd=set&s=highprogs&k=%3Bx&v=1",
        "/util?f=param&k=x%3Dy&v=1",
        "/util?f=param&d=All%5D&k=x&v=1",
        "/util?f=param&k=%5Bx&v=1",
        "/util?f=param&k=&v=1",
        "/util?f=set_network_entry&is_wan=1&entry_name=My%20DSL&st=1&Max%3DRx=5",
        "/util?f=set_network_entry&entry_name=Ho%3Dme&st=2",
        "/util?f=set_network_entry&entry_name=%5BHome&st=2",
        "/util?f=set_network_entry&entry_name=Home&mac=00-11%5D&use_variance=1",
        "/util?f=set_network_entry&is_wan=1&entry_name=My%5DDSL&MaxRx=5",
        "/util?f=set_item_prio&d=progs&k=a%3Db.exe&v=high&filter=tools&flush=1",
        "/util?f=set_item_prio&d=progs&k=%5Bx.exe&v=high&filter=tools&flush=1",
        "/util?f=set_item_prio&d=progs&k=%20x.exe&v=high&filter=tools&flush=1",
    };
    for (const std::string& q : refused_queries) {
        const reply got = get(q);
        EXPECT_EQ(got.status, 200) << q;
        EXPECT_EQ(got.body, web::ini_text_refused) << q;
    }
    const std::string dropped_queries[] = {
        "/util?f=set_item_prio&d=progs&k=new.exe&v=high&filter=tools&desc=&flush=1",
        "/util?f=set_item_prio&d=progs&k=new.exe&v=high&filter=tools&desc=%20%20&flush=1",
        "/util?f=set_item_prio&d=progs&k=new.exe&v=high&filter=tools&desc=%20New&flush=1",
        "/util?f=set_item_prio&d=progs&k=new.exe&v=high&filter=tools%20&flush=1",
        "/util?f=set_item_prio&d=progs&k=new.exe&v=high&filter=%20&flush=1",
    };
    for (const std::string& q : dropped_queries) EXPECT_EQ(get(q).body, "empty or padded desc or filter") << q;
    expect_files_as_before();
    const std::string tools = get("/util?f=get_prio_list&d=progs&filter=tools").body;
    EXPECT_EQ(tools, "[{\"exe\":\"mine.exe\",\"c\":\"normal\",\"u\":\"normal\",\"s\":\"\",\"f\":\"tools\",\"d\":\"My Tool\"}]");
    // What reads back the same still goes through.
    EXPECT_EQ(get("/ini?f=g&cmd=set&s=All&k=name&v=a%20b%20c").body, "ok");
    EXPECT_EQ(get("/util?f=set_item_prio&d=progs&k=new.exe&v=high&filter=tools&desc=A%20new%20one&flush=1").body,
              "high");
    EXPECT_NE(read_file("user.ini").find("new.exe=tools,A new one"), std::string::npos);
}
