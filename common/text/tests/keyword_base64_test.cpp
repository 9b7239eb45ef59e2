// keyword_base64_test.cpp: keyword tables with the time-source table, and
// Base64 decoding of whole, padded and broken groups.
#include <gtest/gtest.h>

#include "common/text/base64.h"
#include "common/text/keyword_table.h"

namespace {

TEST(keyword_table, names_and_ids_both_ways)
{
    cl::keyword_table t;
    cl::keyword_table_add(t, u"a", 1);
    cl::keyword_table_add(t, u"b", 1);
    EXPECT_EQ(t.names.at(u"a"), 1);
    EXPECT_EQ(t.names.at(u"b"), 1);
    EXPECT_EQ(t.ids.at(1), u"b");                          // the last name added names the id
    cl::keyword_table_add(t, u"a", 2);
    EXPECT_EQ(t.names.at(u"a"), 2);
    EXPECT_EQ(t.ids.at(1), u"b");
    EXPECT_EQ(t.ids.at(2), u"a");
    EXPECT_FALSE(t.names.count(u"A"));                     // names are case-sensitive

    t.default_id = -1;
    cl::keyword_table_set_default_name(t, u"none");
    EXPECT_EQ(cl::keyword_table_id(t, u"zz"), -1);
    EXPECT_EQ(cl::keyword_table_name(t, 9), u"none");
    EXPECT_EQ(cl::keyword_table_name(t, 2), u"a");

    static constexpr cl::keyword list[] = {{u"x", 5}, {u"y", 6}, {nullptr, 7}, {u"z", 8}};
    cl::keyword_table_add_list(t, list);
    EXPECT_TRUE(cl::keyword_table_has_id(t, 6));
    EXPECT_FALSE(cl::keyword_table_has_id(t, 8));          // after the ending entry
    cl::keyword_table_add_list(t, nullptr);
}

TEST(keyword_table, time_sources)
{
    const cl::keyword_table& t = cl::hrtime_types();
    struct row { int32_t id; bool present; };
    const row rows[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {6, false}, {7, true}};
    for (const row& r : rows) EXPECT_EQ(cl::keyword_table_has_id(t, r.id), r.present) << r.id;
    EXPECT_EQ(t.default_id, 0);
    EXPECT_EQ(t.default_name, u"unknown");
    EXPECT_EQ(cl::keyword_table_id(t, u"tsc_raw"), 5);
    EXPECT_EQ(cl::keyword_table_name(t, 7), u"mmtime");
}

TEST(base64, groups_and_padding)
{
    struct row { std::string text; std::string bytes; };
    const row rows[] = {
        {"QUJD", "ABC"},
        {"dXNlcjpwYXNz", "user:pass"},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJDRA", "ABC"},                                 // a last group cut short is dropped
        {"QUJD=", std::string("ABC\0", 4)},                // '=' after a whole group: one zero byte
        {"QQ==QUJD", "A"},                                 // nothing after the first '='
        {"Q=", "@"},                                       // '=' at place 1: the high byte alone
        {"", ""},
        {"+/+/", "\xFB\xFF\xBF"},
        {" QUJD", std::string("\x01\x05\x09", 3)},         // a blank counts as 0 and shifts the groups
    };
    for (const row& r : rows) EXPECT_EQ(cl::base64_decode(r.text), r.bytes) << r.text;
    EXPECT_EQ(cl::base64_decode(nullptr, 4), "");
}

}  // namespace
