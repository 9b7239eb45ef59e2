// ini_access_test.cpp: the typed readers and writers, and list references
// ("@section", "@user.ini/section", "@file/section") with the refusal of
// file names that would leave the program-data folder.
#include "common/ini/ini_list_reference.h"

#include <gtest/gtest.h>

#include "common/ini/tests/memory_storage.h"
#include "platform/nt/clock.h"

namespace {

const std::u16string dir = u"C:\\ProgramData\\Korvalune";

// The objects made by open() get no storage of their own, so they reach the in-memory disk through
// the default set here. An object declared after the fixture is destroyed before it, while that
// default still points at a live disk; the destructor then clears the pointer so that it does not
// outlive the disk.
struct access_fixture {
    nt::fake_clock clock;
    ini_test::memory_storage disk;
    access_fixture() { cl::set_default_ini_storage(&disk); }
    ~access_fixture() { cl::set_default_ini_storage(nullptr); }
    // With no timer and no write delay, a scheduled change is in the file once the setter returns,
    // so a test can compare the file without a flush.
    std::unique_ptr<cl::cached_ini> open(const std::u16string& name, const std::string& text)
    {
        disk.write(dir + u"\\" + name, text);
        auto ini = std::make_unique<cl::cached_ini>();
        ini->timer = nullptr;
        ini->write_delay = 0;
        ini->set_file(dir + u"\\" + name, false);
        return ini;
    }
};

TEST(ini_access, typed_values_read_and_written)
{
    access_fixture f;
    auto ini = f.open(u"global.ini", "[param]\nhex=0x10\nunits=2k\nneg=-5\nflag=1\noff=0\ntext=abc\n");
    // Each key is read three ways. The integer reader stops at the first character that is no
    // decimal digit, so 0x10 gives 0 and 2k gives 2, and the bool follows that integer. The
    // fallbacks 42 and true appear just for the missing key, while the scanned 77 also replaces
    // text that does not parse.
    struct row { const char16_t* key; int32_t as_int; bool as_bool; uint32_t scanned; };
    const row rows[] = {
        {u"hex", 0, false, 16}, {u"units", 2, true, 2000}, {u"neg", -5, true, uint32_t(-5)},
        {u"flag", 1, true, 1}, {u"off", 0, false, 0}, {u"text", 0, false, 77}, {u"missing", 42, true, 77},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ini->get_int(u"param", r.key, 42), r.as_int) << cl::to_multibyte(r.key);
        EXPECT_EQ(ini->get_bool(u"param", r.key, true), r.as_bool) << cl::to_multibyte(r.key);
        EXPECT_EQ(ini->get_scanned(u"param", r.key, "%#k?", 77), r.scanned) << cl::to_multibyte(r.key);
    }
    ini->set_int(u"param", u"a", -3, true);
    // Above the int32_t range: written as signed it would come out as -294967296.
    ini->set_uint_sz(u"param", u"b", 4000000000u, true);
    ini->set_formatted(u"param", u"c", 255, true);
    ini->set_string(u"param", u"d", u"x y", true);
    EXPECT_EQ(f.disk.text(dir + u"\\global.ini"),
              "[param]\nhex=0x10\nunits=2k\nneg=-5\nflag=1\noff=0\ntext=abc\na=-3\nb=4000000000\nc=255\nd=x y\n");

    std::u16string s = u"untouched";
    // Key a exists, yet with true as the last argument the call fails and leaves s alone; with
    // false the same read succeeds.
    EXPECT_FALSE(ini->try_get_string(u"param", u"a", s, true));
    EXPECT_EQ(s, u"untouched");
    EXPECT_TRUE(ini->try_get_string(u"param", u"a", s, false));
    EXPECT_EQ(s, u"-3");
    ini->get_string_or(s, u"param", u"missing", u"dflt");
    EXPECT_EQ(s, u"dflt");
    EXPECT_EQ(cl::ini_read_ansi(*ini, u"param", u"text", "x"), "abc");
    std::vector<std::u16string> keys, values;
    ini->get_keys_values(u"PARAM", keys, values);
    // Six keys from the start plus a to d, in file order; reading the missing key added none. The
    // assertion also guards the indexing below.
    ASSERT_EQ(keys.size(), 10u);
    EXPECT_EQ(keys[9], u"d");
    EXPECT_EQ(values[9], u"x y");
}

TEST(ini_access, list_references)
{
    access_fixture f;
    auto settings = f.open(u"settings.ini", "[ports]\n80\n; comment\nk = v\n");
    auto user = f.open(u"user.ini", "[ports]\n443\n");
    f.disk.write(dir + u"\\my.ini", "[ports]\n8080\n[b/c]\n1\n");
    // This file does exist one folder above dir, so an unchanged list in its rows means a refusal
    // and not an absent file.
    f.disk.write(u"C:\\ProgramData\\secret.ini", "[ports]\n22\n");
    cl::ini_list_sources sources{settings.get(), user.get(), dir};
    struct row { std::u16string reference; std::vector<std::u16string> lines; std::u16string section; };
    // A marker instead of an empty list, to tell lines left alone from lines cleared.
    const std::vector<std::u16string> none = {u"unchanged"};
    // The first slash splits file from section, so my.ini/b/c names section b/c, and
    // ../secret.ini/ports has the file part "..".
    const row rows[] = {
        {u"ports", {u"80", u"k=v"}, u"ports"},
        {u"USER.INI/ports", {u"443"}, u"ports"},
        {u"my.ini/ports", {u"8080"}, u"ports"},
        {u"my.ini/b/c", {u"1"}, u"b/c"},
        {u"my.ini/missing", none, u"missing"},
        {u"absent.ini/ports", none, u"ports"},
        {u"..\\secret.ini/ports", none, u"ports"},
        {u"../secret.ini/ports", none, u"secret.ini/ports"},
        {u"..secret.ini/ports", none, u"ports"},
        {u"C:\\ProgramData\\secret.ini/ports", none, u"ports"},
        {u"/ports", none, u"ports"},
    };
    for (const row& r : rows) {
        // A copy, because the call cuts the reference down to its section name, even when nothing
        // is read.
        std::u16string reference = r.reference;
        std::vector<std::u16string> lines = none;
        cl::ini_list_reference_read(sources, reference, lines);
        EXPECT_EQ(lines, r.lines) << cl::to_multibyte(r.reference);
        EXPECT_EQ(reference, r.section) << cl::to_multibyte(r.reference);
    }
}

}  // namespace
