// remote_skins_test.cpp: skins under "/skins/": the PNG picture and its
// store, the files a key may name (hostile paths answered 404), display
// keys and the Toggle action that stores element states, the bounds on the
// number and size of remote skins, names that differ only in case, and the
// end of skins nobody asks for (under the fake clock).
#include "dll/web/remote_skins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/file/folders.h"
#include "common/ini/cached_ini.h"
#include "common/timer/global_timers.h"
#include "common/trace/string_trace.h"
#include "dll/web/tests/web_fixture.h"
#include "platform/nt/clock.h"
#include "dll/skin/remote_host.h"
#include "dll/skin/skin_window.h"
#include "dll/web/web_server.h"

namespace {

using web_test::web_fixture;

// A 24-bit BMP of one colour.
std::string solid_bmp(int32_t w, int32_t h, uint32_t rgb)
{
    const uint32_t row = uint32_t(w * 3 + 3) & ~3u;
    std::string f = "BM";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) f += char(v >> (8 * i) & 0xFF); };
    auto u16 = [&](uint32_t v) { for (int i = 0; i < 2; ++i) f += char(v >> (8 * i) & 0xFF); };
    u32(54 + row * uint32_t(h)), u32(0), u32(54), u32(40), u32(uint32_t(w)), u32(uint32_t(h));
    u16(1), u16(24), u32(0), u32(row * uint32_t(h)), u32(0), u32(0), u32(0), u32(0);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) f += char(rgb & 0xFF), f += char(rgb >> 8 & 0xFF), f += char(rgb >> 16 & 0xFF);
        f.append(row - uint32_t(w) * 3, '\0');
    }
    return f;
}

const std::string skin_text =
        "[All]\nVersion=tumoskin v1.0\nName=Remote\nBackground=bg.bmp\ndisplay_key1=disp_area\n"
        "[disp_bar]\nvalue=rx_speed\nmethod=animation\nrect=0,0,60,4\nbar_color=255,255,255\nbar_direction=3\nmax=59\n"
        "[disp2]\nvalue=open\nmethod=animation\nrect=0,8,10,12\nbar_color=255,0,0\nbar_direction=3\nmax=9\n"
        "[disp3]\nvalue=open\nmethod=animation\nrect=20,8,30,12\nbar_color=0,255,0\nbar_direction=3\nmax=9\n"
        "[disp_area]\nmethod=activearea\nrect=40,10,50,18\naction= Toggle \ntarget=disp2, disp3\n";

class remote_skins : public web_fixture {
protected:
    // The deferred paints and the repaint of pending keys run on the
    // library's timer threads, as in the service.
    void SetUp() override
    {
        cl::timer_threads_start(nullptr, nullptr);
        install = std::filesystem::path(root.path()) / "c" / "Program Files" / "Korvalune";
        std::filesystem::create_directories(install / "sub");
        ASSERT_TRUE(cl::reg_write_install_dir(u"korvalune", u"", u"C:\\Program Files\\Korvalune\\"));
        write("bg.bmp", solid_bmp(60, 20, 0x204060));
        write("x.ini", skin_text);
        write("sub/bg.bmp", solid_bmp(60, 20, 0x604020));
        write("sub/y.ini", skin_text);
        write("CAPS.INI", skin_text);
        write("broken.ini", "[All]\nVersion=something else\n");
        auto& drv = driver();
        drv.on_text = [this](std::u16string_view c) {
            return drvcall_test::text_answer(c == u"@stat_infos" ? status_reply : u"");
        };
    }
    void TearDown() override
    {
        web_fixture::TearDown();
        cl::timer_threads_stop();
    }
    void write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(install / name, std::ios::binary) << bytes;
    }
    // A request straight to the handler, as the dispatcher passes it.
    web::req_params direct(const std::u16string& path)
    {
        web::req_params p;
        p.path = path;
        const bool answered = web::dispatch_request(p);
        if (!answered) p.status = -1;
        return p;
    }
    std::u16string global(const std::u16string& section, const std::u16string& key)
    {
        std::u16string v;
        web::globals().global_ini.get_string(section, key, v);
        return v;
    }

    std::filesystem::path install;
    std::u16string status_reply = u"[{\"rx_speed\":0,\"is_port_open\":true}]";
};

TEST_F(remote_skins, a_skin_answers_its_picture_as_png_and_a_quick_second_request_the_stored_one)
{
    start_server();
    const web_test::reply first = get("/skins/x.ini");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "image/png");
    ASSERT_GE(first.body.size(), 8u);
    EXPECT_EQ(first.body.substr(0, 4), "\x89PNG");
    const web_test::reply second = get("/skins/x.ini");
    EXPECT_EQ(second.body, first.body);
    // A skin in a sub-folder loads its bitmaps from there.
    const web_test::reply sub = get("/skins/sub/y.ini");
    EXPECT_EQ(sub.body.substr(0, 4), "\x89PNG");
    EXPECT_NE(sub.body, first.body);
    EXPECT_EQ(web::remote_skin_count(), 2u);
}

TEST_F(remote_skins, the_picture_follows_the_first_open_port)
{
    start_server();
    const std::string empty_bar = get("/skins/x.ini").body;
    status_reply = u"[{\"rx_speed\":50,\"is_port_open\":false},{\"rx_speed\":40,\"is_port_open\":true}]";
    std::string now;
    for (int i = 0; i < 200 && (now.empty() || now == empty_bar); ++i) now = get("/skins/x.ini").body;
    EXPECT_TRUE(now != empty_bar);
    EXPECT_EQ(web::globals().current_stat_info.rx_speed, 40);
    // No open port: the values stay.
    status_reply = u"[{\"rx_speed\":7,\"is_port_open\":false}]";
    get("/skins/x.ini");
    EXPECT_EQ(web::globals().current_stat_info.rx_speed, 40);
}

TEST_F(remote_skins, files_that_are_not_skins_of_the_install_folder_are_not_answered)
{
    start_server();
    EXPECT_EQ(get("/skins/missing.ini").status, 404);
    EXPECT_EQ(get("/skins/CAPS.INI").status, 404);
    EXPECT_EQ(get("/skins/bg.bmp").status, 404);
    const web_test::reply broken = get("/skins/broken.ini");
    EXPECT_EQ(broken.status, 200);
    EXPECT_EQ(broken.header("Content-Type"), "image/png");
    EXPECT_EQ(broken.body, "");
    // Keys that would leave the install folder: 404 without reading a file.
    write("../outside.ini", skin_text);
    const std::u16string hostile[] = {
            u"/skins/../outside.ini",       u"/skins/sub/../../outside.ini", u"/skins/..\\outside.ini",
            u"/skins/\\Program Files\\Korvalune\\x.ini", u"/skins/C:\\Program Files\\Korvalune\\x.ini",
            u"/skins//x.ini",               u"/skins/. ./outside.ini",       u"/skins/.. /outside.ini",
            u"/skins/x.ini:stream.ini",     u"/skins/", u"/SKINS/../outside.ini",
            std::u16string(u"/skins/x.ini\0.ini", 17),
    };
    for (const std::u16string& path : hostile) {
        const web::req_params p = direct(path);
        EXPECT_EQ(p.status, 404) << std::string(path.begin(), path.end());
    }
    EXPECT_EQ(web::remote_skin_count(), 1u);   // broken.ini
    // Dots inside a name are no parent folder.
    write("a..b.ini", skin_text);
    EXPECT_EQ(direct(u"/skins/a..b.ini").content_type, "image/png");
}

TEST_F(remote_skins, display_keys_press_the_active_area_whose_toggle_stores_both_targets)
{
    start_server();
    get("/skins/x.ini");
    for (const char* q : {"?keydown=17", "?keydown=0", "?keyup=99", "?keydown=x"}) {
        const web_test::reply r = get(std::string("/skins/x.ini") + q);
        EXPECT_EQ(r.body, "ok") << q;
    }
    EXPECT_EQ(get("/skins/x.ini?keydown=1").body, "ok");
    // The key is taken by a paint: poll pictures until the press is done,
    // then release it.
    const std::u16string prefix = u"toggle_Remote";
    auto stored = [&] {
        std::vector<std::u16string> lines;
        web::globals().global_ini.get_section(u"remote skin", lines, 0);
        int n = 0;
        for (const std::u16string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0 && l.find(u"_enabled=") != std::u16string::npos;
        return n;
    };
    for (int i = 0; i < 50; ++i) get("/skins/x.ini");
    EXPECT_EQ(stored(), 0);   // a press alone toggles nothing
    EXPECT_EQ(get("/skins/x.ini?keyup=1").body, "ok");
    for (int i = 0; i < 500 && stored() < 2; ++i) get("/skins/x.ini");
    EXPECT_EQ(stored(), 2);
}

TEST_F(remote_skins, the_shipped_default_skin_loads_whole_and_paints)
{
    std::filesystem::create_directories(install / "default_skin");
    for (const char* name : {"net.ini", "bg.bmp", "button.bmp"})
        std::filesystem::copy_file(std::filesystem::path(DEFAULT_SKIN) / name, install / "default_skin" / name);
    std::string trace;
    cl::string_trace sink(&trace);
    cl::tracer_add(&cl::msg_tracer, &sink);
    start_server();
    status_reply = u"[{\"rx_speed\":600000,\"is_port_open\":true}]";
    const web_test::reply r = get("/skins/default_skin/net.ini");
    cl::tracer_remove(&cl::msg_tracer, &sink);
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(r.body.substr(0, 4), "\x89PNG");
    EXPECT_EQ(trace.find("Error reading skin"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Unable to"), std::string::npos) << trace;
}

// The default skin's key is a round button: its press landed on the
// transparent corner of the button's picture and toggled nothing.
TEST_F(remote_skins, the_default_skins_display_key_hides_and_shows_its_graph)
{
    std::filesystem::create_directories(install / "default_skin");
    for (const char* name : {"net.ini", "bg.bmp", "button.bmp"})
        std::filesystem::copy_file(std::filesystem::path(DEFAULT_SKIN) / name, install / "default_skin" / name);
    start_server();
    status_reply = u"[{\"rx_speed\":100,\"is_port_open\":true}]";
    ASSERT_EQ(get("/skins/default_skin/net.ini").header("Content-Type"), "image/png");
    auto graph_state = [&] {
        std::vector<std::u16string> lines;
        web::globals().global_ini.get_section(u"remote skin", lines, 0);
        for (const std::u16string& l : lines)
            if (l.rfind(u"toggle_Default", 0) == 0 && l.find(u"_disp_graph_enabled=") != std::u16string::npos)
                return std::string(1, char(l.back()));
        return std::string();
    };
    for (const char* expected : {"0", "1"}) {
        EXPECT_EQ(get("/skins/default_skin/net.ini?keydown=1").body, "ok");
        for (int i = 0; i < 20; ++i) get("/skins/default_skin/net.ini");   // pictures that take the press
        EXPECT_EQ(graph_state(), expected == std::string("0") ? "" : "0");   // a press alone toggles nothing
        EXPECT_EQ(get("/skins/default_skin/net.ini?keyup=1").body, "ok");
        for (int i = 0; i < 500 && graph_state() != expected; ++i) get("/skins/default_skin/net.ini");
        EXPECT_EQ(graph_state(), expected);
    }
}

TEST_F(remote_skins, key_requests_leave_one_state_per_key_until_a_paint_takes_it)
{
    // Without a mapped display key no paint takes the states: they stay
    // for the test to take.
    write("nokeys.ini", "[All]\nVersion=tumoskin v1.0\nName=N\nBackground=bg.bmp\n");
    start_server();
    EXPECT_EQ(get("/skins/nokeys.ini").status, 200);
    const auto window = web::remote_skin_window(u"skins\\nokeys.ini");
    ASSERT_NE(window, nullptr);
    auto take = [&](bool down, int key) {
        return down ? skin::remote_skin_take_keydown(*window, key) : skin::remote_skin_take_keyup(*window, key);
    };
    // Both in one request: only the key-down.
    EXPECT_EQ(get("/skins/nokeys.ini?keydown=3&keyup=3").body, "ok");
    EXPECT_FALSE(take(false, 3));
    EXPECT_TRUE(take(true, 3));
    EXPECT_FALSE(take(true, 3));   // taken once
    // A key-up before the paint replaces the key-down: only the release.
    get("/skins/nokeys.ini?keydown=3");
    get("/skins/nokeys.ini?keyup=3");
    EXPECT_FALSE(take(true, 3));
    EXPECT_TRUE(take(false, 3));
    // Numbers outside 1 … 16 change nothing.
    for (const char* q : {"?keydown=17", "?keydown=0", "?keyup=-1", "?keydown=4294967299"}) get(std::string("/skins/nokeys.ini") + q);
    for (int key = 0; key <= 17; ++key) {
        EXPECT_FALSE(take(true, key)) << key;
        EXPECT_FALSE(take(false, key)) << key;
    }
    // Another window, or one of no entry, takes nothing.
    get("/skins/nokeys.ini?keydown=16");
    skin::skin_window stranger(u"remote skin");
    EXPECT_FALSE(skin::remote_skin_take_keydown(stranger, 16));
    EXPECT_TRUE(take(true, 16));
}

// The file system finds a skin by any case of its name: every spelling
// took a slot of its own, and 64 spellings of one name left the others
// answered 404 until a restart.
TEST_F(remote_skins, names_that_differ_only_in_case_are_one_skin)
{
    write("abcdef.ini", skin_text);
    start_server();
    for (int variant = 0; variant < 64; ++variant) {
        std::string name = "abcdef";
        for (int i = 0; i < 6; ++i)
            if (variant & (1 << i)) name[size_t(i)] = char(name[size_t(i)] - 32);
        EXPECT_EQ(get("/skins/" + name + ".ini").header("Content-Type"), "image/png") << name;
    }
    EXPECT_EQ(web::remote_skin_count(), 1u);
    EXPECT_EQ(get("/skins/x.ini").header("Content-Type"), "image/png");
    EXPECT_EQ(web::remote_skin_count(), 2u);
    EXPECT_EQ(web::remote_skin_window(u"skins\\ABCDEF.ini"), web::remote_skin_window(u"skins\\abcdef.ini"));
}

// A picture request from any page makes a remote skin: loading it changes
// nothing in global.ini (a key's Toggle, which the cross-site rule guards,
// still stores its states).
TEST_F(remote_skins, a_picture_request_writes_nothing)
{
    start_server();
    ASSERT_EQ(get("/ini?f=g&cmd=flush").body, "ok");
    const std::string before = read_file("global.ini");
    web_test::request cross_site;
    cross_site.headers = {"Origin: http://elsewhere.example", "Sec-Fetch-Site: cross-site"};
    EXPECT_EQ(get("/skins/x.ini", cross_site).header("Content-Type"), "image/png");
    EXPECT_EQ(get("/skins/sub/y.ini", cross_site).header("Content-Type"), "image/png");
    ASSERT_EQ(get("/ini?f=g&cmd=flush").body, "ok");
    EXPECT_EQ(read_file("global.ini"), before);
    EXPECT_EQ(global(u"remote skin", u"skinfile"), u"");
    EXPECT_EQ(global(u"All", u"last_autohide"), u"");
}

// A skin larger than a remote skin may be (here 2048 x 1024, from a small
// file) is neither kept nor answered: its uncompressed picture would be
// held for as long as the skin lives.
TEST_F(remote_skins, a_skin_beyond_the_size_bound_is_not_kept)
{
    // An 8-bit BMP of two palette entries: its rows are in the file, one
    // byte a pixel.
    std::string f = "BM";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) f += char(v >> (8 * i) & 0xFF); };
    auto u16 = [&](uint32_t v) { for (int i = 0; i < 2; ++i) f += char(v >> (8 * i) & 0xFF); };
    u32(62 + 2048 * 1024), u32(0), u32(62), u32(40), u32(2048), u32(1024);
    u16(1), u16(8), u32(0), u32(0), u32(0), u32(0), u32(2), u32(0);
    u32(0x00204060), u32(0x00604020);
    f.append(2048 * 1024, '\0');
    write("big.bmp", f);
    write("big.ini", "[All]\nVersion=tumoskin v1.0\nName=Big\nBackground=big.bmp\n");
    std::string trace;
    cl::string_trace sink(&trace);
    cl::tracer_add(&cl::msg_tracer, &sink);
    start_server();
    const web_test::reply r = get("/skins/big.ini");
    cl::tracer_remove(&cl::msg_tracer, &sink);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(web::remote_skin_count(), 0u);
    EXPECT_NE(trace.find("big.ini: 2048 x 1024 pixels, more than a remote skin may have\n"), std::string::npos)
        << trace;
    EXPECT_EQ(get("/skins/x.ini").header("Content-Type"), "image/png");
}

TEST_F(remote_skins, at_most_64_skins_are_kept)
{
    for (int i = 0; i < 66; ++i) write("s" + std::to_string(i) + ".ini", skin_text);
    start_server();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(get("/skins/s" + std::to_string(i) + ".ini").status, 200) << i;
    EXPECT_EQ(get("/skins/s64.ini").status, 404);
    EXPECT_EQ(get("/skins/s3.ini").status, 200);   // a kept one still answers
    EXPECT_EQ(web::remote_skin_count(), 64u);
    stop_web_server();
    started = false;
    EXPECT_EQ(web::remote_skin_count(), 0u);
}

// Remote skins on the fake clock: time passes only when the test moves it.
class remote_skins_clock : public remote_skins {
protected:
    // Moves the clock in steps and lets the timers' due jobs run after each.
    void pass_ms(int64_t ms)
    {
        for (int64_t done = 0; done < ms; done += 500) {
            clock.advance_ms(500);
            cl::slow_timer.shutdown(0);
            cl::fast_timer.shutdown(0);
        }
    }

    nt::fake_clock clock;
};

// Every remote skin with a display key repainted and encoded its picture
// every 100 ms for as long as it lived; 64 of them took half a core with
// nobody looking. Now a picture is made when one is asked for, or a key.
TEST_F(remote_skins_clock, a_skin_paints_only_when_its_picture_or_a_key_is_asked_for)
{
    start_server();
    ASSERT_EQ(get("/skins/x.ini").header("Content-Type"), "image/png");
    pass_ms(1000);
    const std::size_t made = web::remote_skin_pictures_made();
    pass_ms(20000);
    EXPECT_EQ(web::remote_skin_pictures_made(), made);
    // A key asks for one paint, which takes it.
    EXPECT_EQ(get("/skins/x.ini?keydown=1").body, "ok");
    pass_ms(1000);
    EXPECT_GT(web::remote_skin_pictures_made(), made);
    const auto window = web::remote_skin_window(u"skins\\x.ini");
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(skin::remote_skin_take_keydown(*window, 1));
    const std::size_t after_key = web::remote_skin_pictures_made();
    pass_ms(20000);
    EXPECT_EQ(web::remote_skin_pictures_made(), after_key);
}

// A skin nobody asked for within a minute ends, picture and slot with it;
// one that is asked for stays.
TEST_F(remote_skins_clock, a_skin_nobody_asks_for_ends_within_a_minute_and_frees_its_slot)
{
    for (int i = 0; i < 65; ++i) write("s" + std::to_string(i) + ".ini", skin_text);
    start_server();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(get("/skins/s" + std::to_string(i) + ".ini").status, 200) << i;
    EXPECT_EQ(get("/skins/s64.ini").status, 404);
    for (int step = 0; step < 3; ++step) {
        pass_ms(20000);
        EXPECT_EQ(get("/skins/s0.ini").status, 200);   // asked for every 20 s
    }
    EXPECT_EQ(web::remote_skin_count(), 1u);
    EXPECT_NE(web::remote_skin_window(u"skins\\s0.ini"), nullptr);
    EXPECT_EQ(get("/skins/s64.ini").status, 200);
    pass_ms(60000);
    EXPECT_EQ(web::remote_skin_count(), 0u);
}

}  // namespace
