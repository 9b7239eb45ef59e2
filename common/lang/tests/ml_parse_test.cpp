// ml_parse_test.cpp: language files through ML::load: the grammar, escapes,
// directives, the parser's messages and limits, and which text is kept.
#include "common/lang/tests/ml_fixture.h"

namespace {

using parse = ml_fixture;

TEST_F(parse, entries_escapes_and_errors_store_what_the_file_says)
{
    struct row {
        const char* what;
        std::string body;          // after "#language 0x409\n"
        std::string id, text;      // the stored text of id, "<none>" when absent
        std::string errors;        // everything list 0 received; FILE is C:\lang.txt
    };
    // Some rows need a closer look. "\x12345" keeps 0x2345, which is E2 8D 85 in UTF-8. A
    // forgotten quote ends the text at the line end, and the entry is still stored once its
    // semicolon is found. After a syntax error parsing resumes on a later line, so entries further
    // down survive.
    const row rows[] = {
        {"one part", "a = \"text\";\n", "a", "text", ""},
        {"two parts on a line", "a = \"a\" \"b\";\n", "a", "ab", ""},
        {"two parts on two lines", "a=\"a\"\n  \"b\"\n;\n", "a", "ab", ""},
        {"a comment between parts", "a = \"a\" / first\n \"b\"; // done\n", "a", "ab", ""},
        {"identifier characters", "_x-1_ =\"v\";\n", "_x-1_", "v", ""},
        {"simple escapes", "a = \"\\\"\\'\\\\\\t|\";\n", "a", "\"'\\\t|", ""},
        {"control escapes", "a = \"\\a\\b\\f\\n\\r\\v\";\n", "a", "\a\b\f\n\r\v", ""},
        {"hex escape", "a = \"x\\x41y\";\n", "a", "xAy", ""},
        {"hex escape keeps its last four digits", "a = \"\\x12345\";\n", "a", "\xE2\x8D\x85", ""},
        {"backslash joins the next line", "a = \"one\\\n  two\";\n", "a", "one  two", ""},
        {"unknown escape", "a = \"x\\qy\";\n", "a", "x?y", "ML: C:\\lang.txt(2): unknown escape char U-0071\n"},
        {"forgotten quote", "a = \"open\n;\n", "a", "open",
         "ML: C:\\lang.txt(2): forgotten '\"'?, but found U-000a\n"},
        {"expected identifier", "= \"x\"; b = \"y\";\nc = \"z\";\n", "c", "z",
         "ML: C:\\lang.txt(2): expected identifier, '#' or '/', but found U-003d\n"},
        {"expected space or equals", "a: \"x\";\n", "a", "<none>",
         "ML: C:\\lang.txt(2): expected space or '=', but found U-003a\n"},
        {"expected equals", "a b = \"x\";\n", "a", "<none>", "ML: C:\\lang.txt(2): expected '=', but found U-0062\n"},
        {"expected quote", "a = x;\n", "a", "<none>", "ML: C:\\lang.txt(2): expected '\"', but found U-0078\n"},
        {"expected semicolon", "a = \"x\" y;\nb = \"1\";\n", "b", "1",
         "ML: C:\\lang.txt(2): expected ';' or '\"', but found U-0079\n"},
        {"file short", "a = \"x\"\n", "a", "<none>", "ML: C:\\lang.txt(2): file short?\n"},
        {"file short in quotes", "a = \"x\\\n", "a", "<none>", "ML: C:\\lang.txt(2): file short?\n"},
        {"directive without blank skips the next line", "#charset\na = \"x\";\nb = \"y\";\n", "a", "<none>",
         "ML: C:\\lang.txt(2): expected space, but found U-000a\n"},
        {"line after the skipped one", "#charset\na = \"x\";\nb = \"y\";\n", "b", "y",
         "ML: C:\\lang.txt(2): expected space, but found U-000a\n"},
        {"unknown directive", "#colour red\na = \"x\";\n", "a", "x", "ML: C:\\lang.txt(2): unknown directive '#colour'\n"},
        {"ignored directives", "#googleid 12345\n#deeplid 1\n#glossaryid 2\na = \"x\";\n", "a", "x", ""},
        {"directive without arguments", "#whatever \na = \"x\";\n", "a", "x", ""},
        {"machine translated", "a = \".#MT#.Hallo\";\n", "a", "Hallo", ""},
        {"five units are no marker", "a = \".#MT#\";\n", "a", ".#MT#", ""},
        {"notranslate tags removed", "a = \"a<span translate=\\\"no\\\">b</span>c\";\n", "a", "abc", ""},
        {"first definition stays", "a = \"first\";\na = \"second\";\n", "a", "first", ""},
        {"case-sensitive identifiers", "A = \"upper\";\n", "a", "<none>", ""},
    };
    for (const row& r : rows) {
        errors.clear();
        engine.strings.clear();
        // Syntax errors do not make the load fail: it returns true for the faulty rows too, and
        // only the messages tell.
        ASSERT_TRUE(load("#language 0x409\n" + r.body)) << r.what;
        EXPECT_EQ(text(r.id), r.text) << r.what;
        EXPECT_EQ(errors, r.errors) << r.what;
    }
}

TEST_F(parse, hex_escape_before_the_closing_quote_stores_one_nul)
{
    ASSERT_TRUE(load("#language 0x409\na = \"\\x\";\n"));
    // The expected text is built by length, because a literal holding just a NUL would convert to
    // an empty string and hide the difference.
    EXPECT_EQ(engine.strings[u"a"].text, std::u16string(1, u'\0'));
}

TEST_F(parse, empty_and_missing_files)
{
    // An empty file is a successful load without languages; only a file that can't be opened gives
    // false and a message.
    EXPECT_TRUE(load(""));
    EXPECT_TRUE(engine.strings.empty());
    EXPECT_TRUE(languages.languages.empty());
    EXPECT_FALSE(engine.load(win("absent.txt"), {0x409}, languages, false, nullptr, false));
    EXPECT_EQ(errors, "ML: error opening file C:\\absent.txt\n");
}

TEST_F(parse, entries_before_any_language_are_dropped_silently)
{
    // No language is current when "a" is read, so there is nothing to match against the wanted
    // list. Unlike a charset or fallback directive in that place, the entry causes no message.
    ASSERT_TRUE(load("a = \"x\";\n#language 0x409\nb = \"y\";\n"));
    EXPECT_EQ(text("a"), "<none>");
    EXPECT_EQ(text("b"), "y");
    EXPECT_EQ(errors, "");
}

TEST_F(parse, language_ids_fallbacks_and_charsets)
{
    ASSERT_TRUE(load("#language  0x407\n#fallback 0x409\n#fallback1 0x809\n#charset 1252\n"
                     "#language 1031\n#fallback0 0x40c\n"
                     "#language 0X407\n#language 0x411\n#fallback1 0x409\n#fallbackx 5\n"));
    // 1031, 0x407 and 0X407 are the same number, so three of the four sections share one entry.
    ASSERT_EQ(languages.languages.size(), 2u);
    EXPECT_EQ(languages.languages[0].ids, (std::vector<uint16_t>{0x407}));   // the later sections dropped fallbacks
    EXPECT_EQ(languages.languages[0].charset, 1252);
    EXPECT_EQ(n(languages.languages[0].name), "German (Germany)");
    // "#fallbackx" reads as fallback number 0.
    EXPECT_EQ(languages.languages[1].ids, (std::vector<uint16_t>{0x411, 5}));
    // The current index follows the last language section read, here 0x411.
    EXPECT_EQ(*languages.current_index, 1u);
    EXPECT_EQ(errors, "ML: C:\\lang.txt(9): fallbackid out of sequence\n");
    errors.clear();
    ASSERT_TRUE(load("#language 0x407\n#fallback 0x409\n#fallback1 0x809\n"));
    EXPECT_EQ(languages.languages[0].ids, (std::vector<uint16_t>{0x407, 0x409, 0x809}));
    // The current language does not carry over from the load before: both directives are refused,
    // although a language was current when that load ended.
    ASSERT_TRUE(load("#charset 1\n#fallback 0x409\n"));
    EXPECT_EQ(errors, "ML: C:\\lang.txt(1): no language specified\nML: C:\\lang.txt(2): no language specified\n");
}

TEST_F(parse, a_language_entry_names_a_language_the_system_does_not_know)
{
    // Only 0x0477 is wanted, so the "Deutsch" entry is not stored.
    ASSERT_TRUE(load("#language 0x0477\nlanguage = \"Klingon\";\n#language 0x407\nlanguage = \"Deutsch\";\n",
                     {0x0477}));
    EXPECT_EQ(n(languages.languages[0].name), "Klingon");
    // The system already has a name for 0x407, and the file's entry does not replace it.
    EXPECT_EQ(n(languages.languages[1].name), "German (Germany)");
    // The entry that named the language is also stored as an ordinary string.
    EXPECT_EQ(text("language"), "Klingon");
}

TEST_F(parse, the_most_preferred_wanted_language_wins_whatever_the_order)
{
    const std::string german = "#language 0x407\nkey = \"Deutsch\";\nkey = \"zweimal\";\n";
    const std::string english = "#language 0x409\nkey = \"English\";\nonly = \"en\";\n";
    const std::string french = "#language 0x40c\nkey = \"Francais\";\nfr = \"oui\";\n";
    // The wanted list runs from most to least preferred. In the second order English is stored
    // first and German must replace it; in the first order German must withstand English.
    // "zweimal" loses both times, because a repeat within the same language does not replace.
    for (const std::string& content : {german + english + french, french + english + german}) {
        // Strings from the first order would otherwise still be there and could hide a failure in
        // the second.
        engine.strings.clear();
        ASSERT_TRUE(load(content, {0x407, 0x409}));
        EXPECT_EQ(text("key"), "Deutsch");
        EXPECT_EQ(engine.strings[u"key"].language_id, 0x407);
        // An identifier that the preferred language lacks is taken from the next wanted one, so
        // one table can mix languages, and each entry records its own.
        EXPECT_EQ(text("only"), "en");
        EXPECT_EQ(engine.strings[u"only"].language_id, 0x409);
        EXPECT_EQ(text("fr"), "<none>");   // not wanted
    }
}

TEST_F(parse, probing_and_an_empty_wanted_list_store_nothing)
{
    put("lang.txt", "#language 0x407\na = \"x\";\n");
    // The fourth argument asks for a probe: the languages in the file are listed, but no entry is
    // stored even though 0x407 is wanted.
    EXPECT_TRUE(engine.load(win("lang.txt"), {0x407}, languages, true, nullptr, false));
    EXPECT_TRUE(engine.strings.empty());
    EXPECT_EQ(languages.languages.size(), 1u);
    EXPECT_TRUE(engine.load(win("lang.txt"), {}, languages, false, nullptr, false));
    EXPECT_TRUE(engine.strings.empty());
}

TEST_F(parse, protected_identifiers_are_not_set)
{
    // The list ends with a null pointer. PRODUCT also protects "product", so this comparison
    // ignores case, unlike lookups.
    const char* const ids[] = {"PRODUCT", "webbase", nullptr};
    ASSERT_TRUE(load("#language 0x409\nproduct = \"p\";\nwebbase = \"w\";\nother = \"o\";\n", {0x409}, ids));
    EXPECT_EQ(text("product"), "<none>");
    EXPECT_EQ(text("webbase"), "<none>");
    EXPECT_EQ(text("other"), "o");
}

TEST_F(parse, raw_loads_keep_the_span_tags)
{
    // The last argument asks for a raw load, which leaves out the removal of notranslate tags that
    // the table above checks.
    ASSERT_TRUE(load("#language 0x409\na = \"<span translate=\\\"no\\\">b</span>\";\n", {0x409}, nullptr, true));
    EXPECT_EQ(text("a"), "<span translate=\"no\">b</span>");
}

TEST_F(parse, limits_cut_names_identifiers_and_texts)
{
    const std::string long_id(200, 'i');
    const std::string long_text(20000, 't');
    ASSERT_TRUE(load("#language 0x409 ignored also_ignored\n" + long_id + " = \"" + long_text + "\";\n"
                     "#languagexxxxxxxxxxxxxxxxxx 5\n"));
    // An identifier keeps 128 characters and a text 16384. The 200 letters are therefore stored
    // under their first 128, and looking up the full name would miss.
    EXPECT_EQ(text(long_id.substr(0, 128)), long_text.substr(0, 16384));
    // A directive name keeps its first 16 characters.
    EXPECT_EQ(errors, "ML: C:\\lang.txt(3): unknown directive '#languagexxxxxxxx'\n");
}

TEST_F(parse, encodings_by_byte_order_mark)
{
    // ANSI (windows-1252) without a mark.
    put("ansi.txt", "#language 0x407\r\na = \"gr\xFC\xDF\";\r\n");
    // Without a byte order mark the bytes FC and DF are read as windows-1252 and come back below
    // as two UTF-8 bytes each.
    ASSERT_TRUE(engine.load(win("ansi.txt"), {0x407}, languages, false, nullptr, false));
    EXPECT_EQ(text("a"), "gr\xC3\xBC\xC3\x9F");
    // UTF-16 little endian with CR line ends.
    std::u16string content = u"\uFEFF#language 0x407\rb = \"\u00e4\u20ac\";\r";
    std::string bytes;
    for (char16_t u : content) {
        // The low byte goes first, which turns the leading U+FEFF into FF FE, the mark of UTF-16
        // little endian.
        bytes += char(u & 0xFF);
        bytes += char(u >> 8);
    }
    put("utf16.txt", bytes);
    ASSERT_TRUE(engine.load(win("utf16.txt"), {0x407}, languages, false, nullptr, false));
    EXPECT_EQ(text("b"), "\xC3\xA4\xE2\x82\xAC");
    EXPECT_EQ(errors, "");
}

}  // namespace
