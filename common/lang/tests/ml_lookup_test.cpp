// ml_lookup_test.cpp: lookups by identifier with and without the key marker,
// variable expansion, the web variables and the removal of notranslate tags.
#include "common/lang/notranslate.h"
#include "common/lang/tests/ml_fixture.h"

namespace {

using lookup = ml_fixture;

// The three bytes E6 B1 D7 in front of an identifier are the key marker. A narrow lookup drops
// them, so both spellings reach the one stored entry.
TEST_F(lookup, marked_and_bare_identifiers_find_the_same_text)
{
    ASSERT_TRUE(load("#language 0x409\nservice_desc = \".#MT#.Shapes traffic\";\n"));
    EXPECT_EQ(n(engine.get("\xE6\xB1\xD7service_desc")), "Shapes traffic");
    EXPECT_EQ(n(engine.get("service_desc")), "Shapes traffic");
    // Both start values differ from the expected results, so the checks below show that the lookup
    // wrote them: 7 becomes 0x409, and false becomes true because the stored text began with
    // ".#MT#.".
    uint32_t language = 7;
    bool machine = false;
    EXPECT_EQ(n(engine.lookup_narrow("\xE6\xB1\xD7service_desc", language, machine)), "Shapes traffic");
    EXPECT_EQ(language, 0x409u);
    EXPECT_TRUE(machine);
    EXPECT_TRUE(engine.has_string(u"service_desc"));
    // Identifiers are compared by case, so a capital S makes a different, absent entry.
    EXPECT_FALSE(engine.has_string(u"Service_desc"));
}

TEST_F(lookup, a_missing_identifier_gives_the_placeholder)
{
    ASSERT_TRUE(load("#language 0x409\nkey = \"x\";\n"));
    // The variable p exists only to show that a placeholder is not expanded: were it expanded, the
    // "%p" in the second name below would turn into "P".
    engine.set_variable(u"p", u"P");
    uint32_t language = 7;
    bool machine = true;
    // KEY misses the stored key by case alone. The language is set to 0 on a miss, so 0 tells a
    // caller that no entry was found, while the machine flag tells it nothing.
    EXPECT_EQ(n(engine.lookup(u"KEY", language, machine)), "*** ml: String not found [name='KEY']");
    EXPECT_EQ(language, 0u);
    EXPECT_TRUE(machine);   // left as it was
    // The placeholder names the identifier without its marker.
    EXPECT_EQ(n(engine.get("\xE6\xB1\xD7missing_%p")), "*** ml: String not found [name='missing_%p']");
    // A marker cut short is no marker: the whole identifier is looked up.
    EXPECT_EQ(n(engine.get("\xE6\xB1")), "*** ml: String not found [name='\xC3\xA6\xC2\xB1']");
    // A miss shows only in the returned text; nothing is sent to the error list.
    EXPECT_EQ(errors, "");
}

TEST_F(lookup, variables_expand_once_longest_name_first)
{
    struct row {
        std::string text, expanded;
    };
    const row rows[] = {
        {"Welcome to %p!", "Welcome to Korvalune!"},
        {"%p%w", "KorvaluneY"},
        {"%%p", "%p"},
        {"100%", "100%"},
        {"%q", "%q"},
        {"%url and %u", "long and short"},
        {"%self", "%p"},          // an inserted value is not scanned again
        {"", ""},
        {"%", "%"},
    };
    // "%%" yields a percent sign only because a variable named "%" is set to "%". In "%%p" the
    // first two characters are used up by it, and the p left over is plain text, giving "%p" and
    // not the product name. A single "%" at the end names no variable and stays.
    engine.set_variable(u"%", u"%");
    engine.set_p_variable(u"Korvalune");
    engine.set_variable(u"w", u"Y");
    engine.set_variable(u"u", u"short");
    // The names u and url share a beginning. Trying u first would turn "%url" into "shortrl", so
    // the longer name has to be tried first.
    engine.set_variable(u"url", u"long");
    engine.set_variable(u"self", u"%p");
    for (const row& r : rows) {
        std::u16string text = w(r.text);
        engine.expand_variables(text);
        EXPECT_EQ(n(text), r.expanded) << r.text;
    }
    EXPECT_EQ(n(engine.get_variable(u"url")), "long");
    // An unset variable reads as empty text, not as a placeholder or an error.
    EXPECT_EQ(n(engine.get_variable(u"absent")), "");
    // An engine without variables, not even "%", has to leave the text as it is.
    cl::ML empty;
    std::u16string text = u"%p stays";
    empty.expand_variables(text);
    EXPECT_EQ(n(text), "%p stays");
}

TEST_F(lookup, stored_texts_are_expanded_on_every_lookup_and_kept)
{
    ASSERT_TRUE(load("#language 0x409\nwelcome = \"Welcome to %p!\";\n"));
    engine.set_p_variable(u"Korvalune");
    EXPECT_EQ(n(engine.get("welcome")), "Welcome to Korvalune!");
    // Changing the variable between two lookups shows that no expanded text is cached: the second
    // lookup gives the new value without a reload.
    engine.set_p_variable(u"Other");
    EXPECT_EQ(n(engine.get("welcome")), "Welcome to Other!");
    // The stored text still holds "%p"; expansion works on a copy.
    EXPECT_EQ(text("welcome"), "Welcome to %p!");
}

TEST_F(lookup, web_variables_come_from_the_strings)
{
    ASSERT_TRUE(load("#language 0x409\nproduct = \"Prod\";\nwebbase = \"https://example.test\";\n"
                     "htm_prefix = \"%w/help/\";\n"));
    // The variables "%", p, w and h are filled from the loaded strings, here p from product and w
    // from webbase. The strings have to be loaded before this call.
    engine.build_web_urls();
    EXPECT_EQ(n(engine.get_variable(u"%")), "%");
    EXPECT_EQ(n(engine.get_variable(u"p")), "Prod");
    EXPECT_EQ(n(engine.get_variable(u"w")), "https://example.test");
    EXPECT_EQ(n(engine.get_variable(u"h")), "https://example.test/help/");   // %w already inserted
    EXPECT_FALSE(engine.variables.count(u"url"));                           // htm_lang_prefix missing
    // With htm_lang_prefix still missing, another build must neither clear nor replace a url that
    // was set by hand.
    engine.set_variable(u"url", u"earlier");
    engine.build_web_urls();
    EXPECT_EQ(n(engine.get_variable(u"url")), "earlier");
    // Once the prefix exists, the build overwrites the earlier value: url is the value of h
    // followed by "en/".
    engine.strings[u"htm_lang_prefix"].text = u"en/";
    engine.build_web_urls();
    EXPECT_EQ(n(engine.get_variable(u"url")), "https://example.test/help/en/");
}

TEST(notranslate, span_tags_of_translate_no_spans_are_removed)
{
    struct row {
        std::u16string text, stripped;
    };
    // End tags are paired by nesting: in the row with the inner span, the first end tag belongs to
    // that inner span and stays, and the second goes with the notranslate tag. Tag names match in
    // lower case only, while blanks around the equals sign and further attributes are accepted.
    const row rows[] = {
        {u"a<span translate=\"no\">b</span>c", u"abc"},
        {u"a<span class=\"x\">b</span>c", u"a<span class=\"x\">b</span>c"},
        // Without any end tag in the text nothing changes; with one that
        // belongs to another span the unclosed start tag goes alone.
        {u"<span translate=\"no\">b", u"<span translate=\"no\">b"},
        {u"<span>a</span><span translate=\"no\">b", u"<span>a</span>b"},
        {u"a<span translate=\"no\">b<span>c</span>d</span>e", u"ab<span>c</span>de"},
        {u"<SPAN translate=\"no\">b</SPAN>", u"<SPAN translate=\"no\">b</SPAN>"},
        {u"b</span>", u"b</span>"},
        {u"<span class=\"a\" translate = \"no\" id=\"z\">x</span>y", u"xy"},
        {u"<span\ttranslate=\"no\">x</span><span translate=\"no\">y</span>", u"xy"},
        {u"<span x>1</span><span translate=\"no\">2</span>3", u"<span x>1</span>23"},
        {u"<span translate=\"yes\">x</span>", u"<span translate=\"yes\">x</span>"},
        // A start tag that a line end interrupts is no tag.
        {u"<span translate=\"no\"\n>x</span>", u"<span translate=\"no\"\n>x</span>"},
        // A start tag that ends with an end tag: both go together.
        {u"a<span translate=\"no\"</span>b</span>", u"ab"},
        {u"", u""},
    };
    for (const row& r : rows) {
        std::u16string text = r.text;
        cl::strip_notranslate_tags(text);
        EXPECT_EQ(ml_fixture::n(text), ml_fixture::n(r.stripped)) << ml_fixture::n(r.text);
    }
}

TEST(notranslate, rxfind_reports_positions_and_texts)
{
    std::vector<std::pair<size_t, std::u16string>> found;
    // The line end inside the second tag disqualifies it, but its 8 units still count: the first
    // tag covers units 1 to 8, the broken one 9 to 16, so the last starts at 17.
    EXPECT_TRUE(cl::rxfind(u"x<span a><span\nb><span>", cl::span_expression::span_start_tag, found));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (std::pair<size_t, std::u16string>{1, u"<span a>"}));
    EXPECT_EQ(found[1], (std::pair<size_t, std::u16string>{17, u"<span>"}));
    // The vector still holds two start tags here. A size of 2 and not 4 shows that each search
    // replaces the earlier results.
    EXPECT_TRUE(cl::rxfind(u"</span></span>", cl::span_expression::span_end_tag, found));
    EXPECT_EQ(found.size(), 2u);
    EXPECT_FALSE(cl::rxfind(u"<span", cl::span_expression::span_start_tag, found));
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(cl::is_notranslate_span(u"<span translate=\"no\">"));
    // A blank is needed between the tag name and the attribute, and the whole text has to be the
    // tag, so a trailing x fails as well.
    EXPECT_FALSE(cl::is_notranslate_span(u"<spantranslate=\"no\">"));
    EXPECT_FALSE(cl::is_notranslate_span(u"<span translate=\"no\">x"));
}

TEST(notranslate, long_hostile_texts_are_handled_without_deep_recursion)
{
    // The 100000 letters lie inside the start tag, before its ">". A matcher that recursed once
    // per character could exhaust the stack here.
    std::u16string text = u"<span translate=\"no\"" + std::u16string(100000, u'a') + u">b</span>";
    cl::strip_notranslate_tags(text);
    EXPECT_EQ(ml_fixture::n(text), "b");
    std::u16string open(50000, u'x');
    // This writes 7143 starts of "<span", one in each 7 units, with no ">" until the end tag added
    // below. None of them states translate="no", so the text must come back unchanged.
    for (size_t i = 0; i + 5 < open.size(); i += 7)
        open.replace(i, 5, u"<span");
    std::u16string copy = open + u"</span>";
    cl::strip_notranslate_tags(copy);
    EXPECT_EQ(copy, open + u"</span>");
}

}  // namespace
