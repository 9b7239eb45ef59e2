// ini_file_object_test.cpp: the ini file object that the configuration
// object hands out, called by member name in the program's own process:
// the opened section over its cache, the direct reads and writes and the
// names they refuse, and the section as JSON.
#include <gtest/gtest.h>

#include <filesystem>

#include "demon/automation/ini_file_object.h"
#include "demon/automation/tests/automation_fixture.h"

namespace {

struct ini_object : automation_test::automation {
    com::idispatch* ini = nullptr;

    ini_object() { ini = handed_out(u"ini_file"); }
    ~ini_object() override
    {
        if (ini) ini->release();
    }
    automation_test::call_result on(const std::u16string& name, uint16_t flags, std::vector<com::variant> args = {})
    {
        return call(name, flags, std::move(args), ini);
    }
    automation_test::call_result get_of(const std::u16string& name, std::vector<com::variant> args = {})
    {
        return on(name, com::dispatch_propertyget, std::move(args));
    }
    com::hresult run(const std::u16string& name, std::vector<com::variant> args = {})
    {
        return on(name, com::dispatch_method, std::move(args)).h;
    }
    int32_t length()
    {
        automation_test::call_result r = get_of(u"length");
        EXPECT_EQ(r.value.vt, com::vt_i4);
        return r.value.l_val;
    }
    std::u16string query(const std::u16string& file, const std::u16string& section, const std::u16string& key)
    {
        automation_test::call_result r = get_of(u"query", {text(file), text(section), text(key)});
        EXPECT_EQ(r.h, com::s_ok);
        return r.text();
    }
};

TEST_F(ini_object, every_read_of_the_property_makes_a_new_object)
{
    ASSERT_NE(ini, nullptr);
    com::idispatch* other = handed_out(u"ini_file");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, ini);
    void* same = nullptr;
    ASSERT_EQ(other->query_interface(demon::iid_i_ini_file, &same), com::s_ok);
    static_cast<com::iunknown*>(same)->release();
    EXPECT_EQ(other->release(), 0u);
}

TEST_F(ini_object, open_lists_the_section_and_stays_in_the_data_folder)
{
    tray_test::write_file(data_file(u"global.ini"), "[s]\n; c\na=1\n  b = 2 \nloose line\n=x\n[t]\n");
    ASSERT_EQ(run(u"open", {text(u"..\\global.ini"), text(u"s")}), com::s_ok);
    EXPECT_EQ(length(), 4);
    const std::u16string expected_keys[] = {u"a", u"b", u"loose line", u"=x"};
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(get_of(u"key", {number(i)}).text(), expected_keys[i]) << i;
    for (int32_t index : {-1, 4}) {
        automation_test::call_result r = get_of(u"key", {number(index)});
        EXPECT_EQ(r.h, com::s_ok);
        EXPECT_EQ(r.text(), u"");
    }
    EXPECT_EQ(get_of(u"value", {text(u"a")}).text(), u"1");
    EXPECT_EQ(get_of(u"value", {text(u"missing")}).text(), u"");
    // Only key entries: comments, loose lines and empty keys are left out.
    EXPECT_EQ(get_of(u"section_as_json").text(), u"{\"k\":[\"a\",\"b\"],\"v\":[\"1\",\"2\"]}");

    // A drive or any directory part is dropped: the file of the data folder.
    ASSERT_EQ(run(u"open", {text(u"C:global.ini"), text(u"t")}), com::s_ok);
    EXPECT_EQ(length(), 0);
    EXPECT_EQ(get_of(u"section_as_json").text(), u"{\"k\":[],\"v\":[]}");
    ASSERT_EQ(run(u"open", {text(u"../../global.ini"), text(u"missing")}), com::s_ok);
    EXPECT_EQ(length(), 0);
    EXPECT_EQ(get_of(u"section_as_json").text(), u"{\"k\":[],\"v\":[]}");
}

TEST_F(ini_object, section_as_json_escapes_what_json_needs)
{
    tray_test::write_file(data_file(u"data.ini"),
                          "[q]\nquote=a\"b\npath=C:\\x\nctl2=1\x02" "2\nctl=\x01\nwide=\xC3\xA4\n");
    ASSERT_EQ(run(u"open", {text(u"data.ini"), text(u"q")}), com::s_ok);
    EXPECT_EQ(get_of(u"section_as_json").text(),
              u"{\"k\":[\"quote\",\"path\",\"ctl2\",\"ctl\",\"wide\"],"
              u"\"v\":[\"a\\\"b\",\"C:\\\\x\",\"1\\u00022\",\"\\u0001\",\"" +
                  get_of(u"value", {text(u"wide")}).text() + u"\"]}");
    EXPECT_EQ(demon::ini_file_ole::json_quote_w(u"\b\x1f\r\n\t"), u"\"\\u0008\\u001f\\r\\n\\t\"");
}

TEST_F(ini_object, cached_changes_reach_the_file_on_flush_and_at_the_last_release)
{
    tray_test::write_file(data_file(u"data.ini"), "[s]\na=1\nb=2\n");
    ASSERT_EQ(run(u"open", {text(u"data.ini"), text(u"s")}), com::s_ok);
    // A delay that a loaded machine cannot outlast between put and read.
    auto* object = dynamic_cast<demon::ini_file_ole*>(ini);
    ASSERT_NE(object, nullptr);
    object->ini.write_delay = 600000;
    ASSERT_EQ(on(u"value", com::dispatch_propertyput, {text(u"c"), text(u"3")}).h, com::s_ok);
    EXPECT_EQ(length(), 3);
    EXPECT_EQ(get_of(u"value", {text(u"c")}).text(), u"3");
    // The direct read does not see the cache before its write-back.
    EXPECT_EQ(query(u"data.ini", u"s", u"c"), u"");
    ASSERT_EQ(run(u"flush"), com::s_ok);
    EXPECT_EQ(query(u"data.ini", u"s", u"c"), u"3");

    // After refresh the cache holds the file again, the list the earlier load.
    tray_test::write_file(data_file(u"data.ini"), "[s]\na=1\n");
    ASSERT_EQ(run(u"refresh"), com::s_ok);
    EXPECT_EQ(length(), 3);
    EXPECT_EQ(get_of(u"value", {text(u"c")}).text(), u"");
    EXPECT_EQ(get_of(u"section_as_json").text(), u"{\"k\":[\"a\"],\"v\":[\"1\"]}");

    ASSERT_EQ(run(u"delete_section"), com::s_ok);
    EXPECT_EQ(length(), 0);
    ASSERT_EQ(on(u"value", com::dispatch_propertyput, {text(u"t"), text(u"kept")}).h, com::s_ok);
    ini->release();
    ini = nullptr;
    EXPECT_EQ(tray_test::read_file(data_file(u"data.ini")), "[s]\r\nt=kept\r\n");
}

TEST_F(ini_object, direct_access_stays_below_the_data_folder)
{
    std::filesystem::create_directories(data_file(u"sub"));
    tray_test::write_file(data_file(u"sub\\x.ini"), "[s]\nk=in sub\n");
    tray_test::write_file(data_file(u"..\\x.ini"), "[s]\nk=outside\n");
    EXPECT_EQ(query(u"sub\\x.ini", u"s", u"k"), u"in sub");
    EXPECT_EQ(query(u"sub\\x.ini", u"s", u"missing"), u"");
    EXPECT_EQ(query(u"none.ini", u"s", u"k"), u"");

    const std::u16string refused[] = {u"..\\x.ini", u"sub\\..\\..\\x.ini", u"sub/../../x.ini", u"sub\\ ..\\..\\x.ini",
                                      u"\\x.ini", u"/x.ini", u"C:\\x.ini", u"C:x.ini", u"x.ini:stream"};
    const std::string outside = tray_test::read_file(data_file(u"..\\x.ini"));
    for (const std::u16string& name : refused) {
        EXPECT_EQ(query(name, u"s", u"k"), u"") << std::string(name.begin(), name.end());
        EXPECT_EQ(run(u"set", {text(name), text(u"s"), text(u"k"), text(u"changed")}), com::s_ok);
        EXPECT_EQ(run(u"del", {text(name), text(u"s"), text(u"k")}), com::s_ok);
    }
    EXPECT_EQ(tray_test::read_file(data_file(u"..\\x.ini")), outside);
    EXPECT_FALSE(std::filesystem::exists(data_file(u"x.ini")));

    EXPECT_EQ(run(u"set", {text(u"sub\\x.ini"), text(u"s"), text(u"n"), text(u"new")}), com::s_ok);
    EXPECT_EQ(run(u"del", {text(u"sub\\x.ini"), text(u"s"), text(u"k")}), com::s_ok);
    EXPECT_EQ(tray_test::read_file(data_file(u"sub\\x.ini")), "[s]\r\nn=new\r\n");
    EXPECT_TRUE(demon::ini_file_ole::inside_data_folder(u"a..b\\..c.ini"));
}

// Writes that the ini files refuse, because they would read back another
// section, key or value, answer a failure instead of S_OK and leave the
// file as it was: through the open section's cache and straight to a file.
// A file without a mark is written in the ANSI code page, which cannot hold
// every character.
TEST_F(ini_object, refused_writes_are_answered_as_failures)
{
    tray_test::write_file(data_file(u"data.ini"), "[s]\r\na=1\r\n");
    const std::string before = tray_test::read_file(data_file(u"data.ini"));
    struct row { const char16_t* section; const char16_t* key; const char16_t* value; };
    const row refused[] = {
        {u"s]x", u"k", u"1"}, {u"s", u"k=x", u"1"}, {u"s", u"[t]", u"1"},
        {u"s", u";k", u"1"},  {u"s", u"", u"1"},    {u"s", u"k", u"1\r\n[t]"},
    };
    for (const row& r : refused) {
        EXPECT_EQ(run(u"set", {text(u"data.ini"), text(r.section), text(r.key), text(r.value)}), com::e_invalidarg)
            << std::string(r.key, r.key + std::char_traits<char16_t>::length(r.key));
    }
    EXPECT_EQ(run(u"del", {text(u"data.ini"), text(u"s"), text(u"a\nb")}), com::e_invalidarg);
    EXPECT_EQ(run(u"set", {text(u"data.ini"), text(u"s"), text(u"k"), text(u"\x416")}), com::e_fail);
    EXPECT_EQ(tray_test::read_file(data_file(u"data.ini")), before);

    ASSERT_EQ(run(u"open", {text(u"data.ini"), text(u"s")}), com::s_ok);
    for (const row& r : refused)
        if (std::u16string_view(r.section) == u"s")
            EXPECT_EQ(on(u"value", com::dispatch_propertyput, {text(r.key), text(r.value)}).h, com::e_invalidarg);
    EXPECT_EQ(length(), 1);
    ASSERT_EQ(run(u"flush"), com::s_ok);
    EXPECT_EQ(tray_test::read_file(data_file(u"data.ini")), before);
    // What reads back the same is written.
    EXPECT_EQ(run(u"set", {text(u"data.ini"), text(u"s"), text(u"b"), text(u"two words")}), com::s_ok);
    EXPECT_EQ(query(u"data.ini", u"s", u"b"), u"two words");
}

}  // namespace
