// ml_loading_test.cpp: the files that make up a language (OEM, main and
// pattern files, protection as an ini list says), the product string, and
// the listing of the languages that a set of files defines.
#include "common/lang/tests/ml_fixture.h"

namespace {

using loading = ml_fixture;

// The null entry marks the end, as the list is passed without a length.
const char* const protected_ids[] = {"product", "locked", nullptr};

TEST_F(loading, oem_texts_win_and_extra_files_obey_the_protection_list)
{
    // The first file to set a text keeps it, and the OEM file comes before the main file, which
    // comes before the extra ones. So key is "oem" although the main file has it too, and locked
    // stays "main lock" although varoml_free.txt may set protected ids.
    put("l\\varoml.txt", "#language 0x407\nkey = \"main\";\nmain_only = \"m\";\nlocked = \"main lock\";\n"
                         "#language 0x409\nen = \"english\";\n");
    put("l\\oem.txt", "#language 0x407\nkey = \"oem\";\n");
    put("l\\varoml_free.txt", "#language 0x407\nlocked = \"free\";\nfree = \"f\";\n");
    put("l\\varoml_kept.txt", "#language 0x407\nkept = \"k\";\n");
    put("l\\varoml_x.txt", "#language 0x407\nx = \"x\";\n");
    // A folder whose name matches the pattern. It has to be passed over silently, as the test ends
    // by expecting no errors or messages.
    std::filesystem::create_directories(host("l\\varoml_dir.txt\\inner"));
    put("list.ini", "[files]\nvaroml_free.txt=1\nvaroml_kept.txt=\n");
    ASSERT_TRUE(engine.load_with_oem(win("l\\varoml.txt"), win("l\\oem.txt"), win("l\\varoml_*.txt"), {0x407, 0x409},
                                     u"Korvalune", protected_ids, win("list.ini"), false));
    EXPECT_EQ(text("key"), "oem");
    EXPECT_EQ(text("main_only"), "m");
    // Section 0x409 is the second wanted id; it fills in what 0x407 does not define.
    EXPECT_EQ(text("en"), "english");
    EXPECT_EQ(text("locked"), "main lock");   // extra files cannot override what the main file set first
    EXPECT_EQ(text("free"), "f");
    EXPECT_EQ(text("kept"), "k");
    EXPECT_EQ(text("x"), "x");
    EXPECT_EQ(text("product"), "Korvalune");
    // The product text comes from the argument, not from a file, and is filed under the first
    // wanted id.
    EXPECT_EQ(engine.strings[u"product"].language_id, 0x407);
    // The same name is also set as the variable p, which texts refer to as %p.
    EXPECT_EQ(n(engine.get_variable(u"p")), "Korvalune");
    EXPECT_EQ(errors + messages, "");
}

TEST_F(loading, protection_applies_to_extra_files_not_named_in_the_list)
{
    put("l\\varoml.txt", "#language 0x407\nother = \"o\";\n");
    put("l\\varoml_free.txt", "#language 0x407\nlocked = \"free\";\n");
    put("l\\varoml_kept.txt", "#language 0x407\nproduct = \"kept\";\n");
    put("list.ini", "[files]\nvaroml_free.txt=yes\nvaroml_kept.txt=\n");
    // The product argument is empty here, so a product text could come only from varoml_kept.txt;
    // that it is absent shows that the protection held.
    ASSERT_TRUE(engine.load_with_oem(win("l\\varoml.txt"), u"", win("l\\varoml_*.txt"), {0x407}, u"",
                                     protected_ids, win("list.ini"), false));
    EXPECT_EQ(text("locked"), "free");      // named with a value: unprotected
    EXPECT_EQ(text("product"), "<none>");   // an empty value keeps the protection
    // Without a list every extra file is protected.
    ASSERT_TRUE(engine.load_with_oem(win("l\\varoml.txt"), u"", win("l\\varoml_*.txt"), {0x407}, u"",
                                     protected_ids, u"", false));
    // The first call had stored "free" under this id, so this also shows that load_with_oem drops
    // the earlier texts before it loads.
    EXPECT_EQ(text("locked"), "<none>");
}

TEST_F(loading, failures_of_the_oem_and_main_files)
{
    put("main.txt", "#language 0x409\nkey = \"main\";\n");
    // A missing OEM file only gives a warning and a pattern without matches gives nothing at all;
    // the result depends on the main file.
    ASSERT_TRUE(engine.load_with_oem(win("main.txt"), win("absent_oem.txt"), win("nothing_*.txt"), {0x409}, u"",
                                     nullptr, u"", false));
    EXPECT_EQ(messages, "Warning: Cannot load OEM ML file 'C:\\absent_oem.txt'.\n");
    EXPECT_EQ(text("key"), "main");
    // The sink appends to this string, so the warning would otherwise stand before the next
    // message.
    messages.clear();
    put("oem.txt", "#language 0x409\noem = \"o\";\n");
    // The OEM file is loaded even though the main file is missing: the call returns false, yet the
    // engine is left with the OEM texts and without its former ones. A caller cannot count on the
    // old texts after a failure.
    EXPECT_FALSE(engine.load_with_oem(win("absent.txt"), win("oem.txt"), u"", {0x409}, u"", nullptr, u"", false));
    EXPECT_EQ(messages, "Error loading ML file 'C:\\absent.txt'.\n");
    EXPECT_EQ(text("key"), "<none>");   // replaced as a whole
    EXPECT_EQ(text("oem"), "o");
    // Without a wanted id the load fails, although the main file exists.
    EXPECT_FALSE(engine.load_with_oem(win("main.txt"), u"", u"", {}, u"", nullptr, u"", false));
}

TEST_F(loading, load_file_sets_the_language_charset_and_web_variables)
{
    put("a.txt", "#language 0x407\n#charset 1252\nwebbase = \"https://w.test\";\n");
    // An empty list of wanted ids is refused here as well.
    EXPECT_FALSE(engine.load_file(win("a.txt"), {}, nullptr, false));
    ASSERT_TRUE(engine.load_file(win("a.txt"), {0x407, 0x409}, nullptr, false));
    EXPECT_EQ(engine.language_id, 0x407);
    EXPECT_EQ(engine.charset, 1252);
    // The text webbase is also stored as the variable w.
    EXPECT_EQ(n(engine.get_variable(u"w")), "https://w.test");
    put("b.txt", "// no language\n");
    // A file without any #language line still loads. The language becomes the first wanted id and
    // the charset goes back to 0, so 0x407 and 1252 from a.txt do not linger.
    ASSERT_TRUE(engine.load_file(win("b.txt"), {0x409}, nullptr, false));
    EXPECT_EQ(engine.charset, 0);
    EXPECT_EQ(engine.language_id, 0x409);
    EXPECT_EQ(text("webbase"), "https://w.test");   // load_file on its own adds
}

TEST_F(loading, listing_languages_of_the_main_and_extra_files)
{
    put("l\\varoml.txt", "#language 0x409\n#language 0x407\n#fallback 0x409\n#charset 1252\n");
    put("l\\varoml_ja.txt", "#language 0x411\n#charset 932\nlanguage = \"ignored: the system names it\";\n"
                            "#language 0x407\n#fallback 0x809\n");
    // Here #fallback comes after a text of its section and still counts for the language.
    put("l\\varoml_tlh.txt", "#language 0x0477\nlanguage = \"Klingon\";\n#fallback 0x409\n");
    cl::ml_language_list list;
    ASSERT_TRUE(cl::ml_list_languages(win("l\\varoml.txt"), win("l\\varoml_*.txt"), list));
    // Five #language sections with a repeated 0x407 make four entries. The first definition wins
    // as a whole: neither the later section's fallback 0x809 nor a second entry is added.
    ASSERT_EQ(list.languages.size(), 4u);
    EXPECT_EQ(list.languages[0].ids, (std::vector<uint16_t>{0x409}));
    EXPECT_EQ(list.languages[1].ids, (std::vector<uint16_t>{0x407, 0x409}));   // the extra file's 0x407 is skipped
    EXPECT_EQ(list.languages[1].charset, 1252);
    // The extra files' order is the listing's: find them by id.
    for (size_t i = 2; i < 4; ++i) {
        const cl::ml_language& l = list.languages[i];
        if (l.ids.front() == 0x411) {
            // The file names no fallback for 0x411; the listing adds 0x409 by itself.
            EXPECT_EQ(l.ids, (std::vector<uint16_t>{0x411, 0x409}));
            EXPECT_EQ(l.charset, 932);
            // The system knows this id, so its name is used and the file's language text is not.
            EXPECT_EQ(n(l.name), "Japanese (Japan)");
        } else {
            EXPECT_EQ(l.ids, (std::vector<uint16_t>{0x0477, 0x409}));   // no second 0x409
            // For 0x0477 the name is taken from the file's language text.
            EXPECT_EQ(n(l.name), "Klingon");
        }
    }
    cl::ml_language_list only_main;
    // A pattern that matches nothing is no failure; the main file's two languages are enough.
    EXPECT_TRUE(cl::ml_load_files(win("l\\varoml.txt"), win("l\\none_*.txt"), only_main));
    EXPECT_EQ(only_main.languages.size(), 2u);
    // The extra files exist, but without the main file the listing fails.
    EXPECT_FALSE(cl::ml_list_languages(win("l\\absent.txt"), win("l\\varoml_*.txt"), only_main));
}

}  // namespace
