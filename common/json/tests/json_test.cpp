// json_test.cpp: documents in both forms, value types, escaping and the
// separators around braces, brackets, line breaks and indentation.
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The example document: {"port":3,"type":"LAN","list":[{"a":2}]}.
std::string example(bool json)
{
    // jnv stores the address of its value, so these variables must outlive the add calls.
    const int port = 3, a = 2;
    const std::string type = "LAN";
    cl::jformat d(json);
    d.add(cl::jbrace_open)
        .add(cl::jnv("port", port))
        .add(cl::jnv("type", type))
        .add(cl::jarray_open("list"))
        .add(cl::jbrace_open)
        .add(cl::jnv("a", a))
        .add(cl::jbrace_close)
        .add(cl::jbracket_close)
        .add(cl::jnewline)
        .add(cl::jbrace_close);
    return d.str();
}

TEST(jformat, example_in_both_forms)
{
    EXPECT_EQ(example(true), R"({"port":3,"type":"LAN","list":[{"a":2}]})");
    // Braces and the list name are not shown in text form. The line break trims the three blanks
    // pending after a=2, so none are left before "\n".
    EXPECT_EQ(example(false), "port=3   type=LAN   a=2\n");
}

// Taking v by reference keeps an array's type, so a wide literal reaches jnv as an array. The
// default name accounts for the "v": prefix in the expected texts.
template <class T>
std::string one(const T& v, bool json = true, const char* name = "v", uint8_t option = 0,
                const char16_t* label = nullptr)
{
    cl::jformat d(json, option);
    d.add(cl::jnv(name, v, label));
    return d.str();
}

TEST(jnv, value_types_in_json)
{
    const char* null_text = nullptr;
    const char16_t wide[] = u"w\u00e9";
    cl::ip_adr ip{};
    // The other bytes stay zero from the initializer, giving 10.0.0.1.
    ip.b[0] = 10, ip.b[3] = 1;
    cl::eth_adr mac{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
    EXPECT_EQ(one(5), R"("v":5)");
    EXPECT_EQ(one(-5), R"("v":-5)");
    // The largest 64-bit value has 20 digits and must fit the 24-byte buffer of integer_text.
    EXPECT_EQ(one(uint64_t(18446744073709551615ull)), R"("v":18446744073709551615)");
    // Lies outside the 32-bit range, so a narrowing conversion would show.
    EXPECT_EQ(one(int64_t(-9000000000)), R"("v":-9000000000)");
    EXPECT_EQ(one(true, true, "on"), R"("on":true)");
    EXPECT_EQ(one(false), R"("v":false)");
    // A pointer is not an arithmetic type, so the engine's "(null)" is written as a quoted string,
    // not as JSON null.
    EXPECT_EQ(one(null_text), "\"v\":\"(null)\"");
    EXPECT_EQ(one(wide), R"("v":"w\u00E9")");
    EXPECT_EQ(one(std::u16string(u"x")), R"("v":"x")");
    EXPECT_EQ(one(ip), R"("v":"10.0.0.1")");
    EXPECT_EQ(one(mac), R"("v":"00:1a:2b:3c:4d:5e")");
    EXPECT_EQ(one(std::string("a\"b\\c")), R"("v":"a\"b\\c")");
    EXPECT_EQ(one(7, true, ""), "7");   // no name: the value alone
}

TEST(jnv, doubles_and_values_without_a_json_number)
{
    // Whole numbers keep one decimal. The last three rows are values the format engine marks with
    // '#', which double_text turns into null.
    const std::pair<double, const char*> rows[] = {
        {1.5, "1.5"}, {2.0, "2.0"}, {0.0, "0.0"}, {0.5, "0.5"}, {-3.25, "-3.25"}, {100.0, "100.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {1e30, "null"},
    };
    for (auto [v, text] : rows) EXPECT_EQ(one(v, true, ""), text) << v;
}

TEST(json_escape_w, ascii_only_output)
{
    EXPECT_EQ(cl::json_escape_w(u"\"\\\u00e9"), "\\\"\\\\\\u00E9");
    // Control characters are escaped, so that strict readers take the text.
    EXPECT_EQ(cl::json_escape_w(u"a\nb\tc\x01\x1f"), "a\\u000Ab\\u0009c\\u0001\\u001F");
    // A character above U+FFFF is two UTF-16 units, and each is escaped by itself.
    EXPECT_EQ(cl::json_escape_w(u"\U0001F600"), "\\uD83D\\uDE00");
    // 0x7f lies between the two escaped ranges, so it passes unchanged.
    EXPECT_EQ(cl::json_escape_w(u"\x7f ok"), "\x7f ok");
}

TEST(jnv, pairs_write_number_or_text)
{
    const std::pair<unsigned int, std::string> p{1000, "1 K"};
    const std::pair<uint64_t, std::string> p64{5000000000ull, "5 G"};
    EXPECT_EQ(one(p), R"("v":"1 K")");
    // Option 1 selects the number, but it stays in quotes because a pair is not an arithmetic
    // type.
    EXPECT_EQ(one(p, true, "v", 1), R"("v":"1000")");
    EXPECT_EQ(one(p64, true, "v", 1), R"("v":"5000000000")");
    // The text form takes the pair's text.
    EXPECT_EQ(one(p, false), "v=1 K");
}

TEST(jnv, text_form_with_and_without_labels)
{
    const int rtt = 12;
    EXPECT_EQ(one(rtt, false, "rtt", 0, u"%k: %?"), "rtt: 12");
    // A label without "%k" leaves the name out altogether.
    EXPECT_EQ(one(rtt, false, "rtt", 0, u"round trip %? ms"), "round trip 12 ms");
    EXPECT_EQ(one(rtt, false, "", 0, u"[%?]"), "[12]");
    EXPECT_EQ(one(rtt, false, ""), "12");
    // The words true and false belong to JSON; the text form formats a bool with "%?", which gives
    // 1.
    EXPECT_EQ(one(true, false, "on"), "on=1");
    // No JSON escaping in the text form: the character comes out as its two UTF-8 bytes.
    EXPECT_EQ(one(std::u16string(u"\u00e9"), false), "v=\xc3\xa9");   // UTF-8
}

TEST(jformat, empty_and_bracket_cases)
{
    cl::jformat none(true), none_text(false);
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(none_text.str(), "");
    cl::jformat braces(true);
    // The opening brace leaves no separator pending, so nothing stands between the two.
    braces.add(cl::jbrace_open).add(cl::jbrace_close);
    EXPECT_EQ(braces.str(), "{}");
    cl::jformat named(true);
    named.add(cl::jarray_open("x")).add(cl::jbracket_close);
    EXPECT_EQ(named.str(), R"("x":[])");
    const uint64_t one_v = 1, two_v = 2;
    cl::jformat array(true);
    // The comma left pending after 2 is cleared by the closing bracket.
    array.add(cl::jbracket_open).add(cl::jnv("", one_v)).add(cl::jnv("", two_v)).add(cl::jbracket_close);
    EXPECT_EQ(array.str(), "[1,2]");
    // Objects in an array, and a line break that changes nothing in JSON.
    const int a = 1;
    cl::jformat objects(true);
    // The comma pending after the first object must outlast the line break to separate it from the
    // second.
    objects.add(cl::jbracket_open).add(cl::jbrace_open).add(cl::jbrace_close).add(cl::jnewline)
        .add(cl::jbrace_open).add(cl::jnv("a", a)).add(cl::jbrace_close).add(cl::jbracket_close);
    EXPECT_EQ(objects.str(), R"([{},{"a":1}])");
    // Calls format directly, since add would skip a brace in the text form.
    EXPECT_EQ(cl::jobject_open("o").format(false, 0), "o = {");
}

TEST(jformat, indentation_of_the_text_form)
{
    const int a = 1, b = 2, c = 3;
    cl::jformat d(false);
    d.add(cl::jindent);
    EXPECT_EQ(d.str(), "   ");
    // The second indent raises the level to 2, hence six blanks before b. They are written when
    // the indent is added, and b adds no more because the text no longer ends in a line break.
    d.add(cl::jnv("a", a)).add(cl::jnewline).add(cl::jindent).add(cl::jnv("b", b)).add(cl::jnv("c", c)).add(cl::jnewline);
    EXPECT_EQ(d.str(), "   a=1\n      b=2   c=3\n");
}

TEST(jformat, a_document_is_a_value_of_another)
{
    const int a = 1;
    cl::jformat inner(true);
    inner.add(cl::jbrace_open).add(cl::jnv("a", a)).add(cl::jbrace_close);
    cl::jformat outer(true);
    // A finished document counts as a value, so a comma follows it; adding it does not change it,
    // so it can be added twice.
    outer.add(cl::jbracket_open).add(inner).add(inner).add(cl::jbracket_close);
    EXPECT_EQ(outer.str(), R"([{"a":1},{"a":1}])");
    EXPECT_EQ(outer.to_string(), outer.str());
}

}  // namespace
