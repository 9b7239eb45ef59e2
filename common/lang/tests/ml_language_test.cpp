// ml_language_test.cpp: language tags by id, the choice of a language among
// those the files define (with the system's default language set in the
// registry), and ml_init_language into the program's engine.
#include "common/lang/language_tags.h"
#include "common/lang/tests/ml_fixture.h"
#include "platform/win32/registry/registry.h"

namespace {

// Sets the system's default language as the registry of the machine has it.
void set_system_language(const char16_t* hex)
{
    win::hkey key = nullptr;
    // Opens the key, or creates it on a machine that lacks it. A failed ASSERT_EQ leaves only this
    // helper: the calling test goes on, with the system language unchanged.
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_local_machine, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language",
                                       0, nullptr, 0, win::key_all_access, nullptr, &key, nullptr),
              0);
    const std::u16string value = hex;
    // The size is in bytes and counts the closing null: u"0C07" has 4 units, so (4 + 1) * 2 = 10
    // bytes.
    ASSERT_EQ(win::reg_set_value_ex_w(key, u"Default", 0, win::reg_sz, reinterpret_cast<const uint8_t*>(value.c_str()),
                                      uint32_t((value.size() + 1) * 2)),
              0);
    win::reg_close_key(key);
}

using language = ml_fixture;

TEST_F(language, tags_fall_back_on_the_primary_language)
{
    struct row {
        uint16_t id;
        const char* tag;   // null: no tag
    };
    // An id holds the primary language in its low 10 bits and the sublanguage above them. 0x0C07
    // (primary 7, sublanguage 3) has a tag of its own, while 0x1C07 (primary 7, sublanguage 7)
    // gets the same "de" as 0x0407.
    const row rows[] = {
        {0x0C07, "de-at"}, {0x0407, "de"},     {0x1C07, "de"},    {0x081A, "sr-latn"},  {0x041A, "sr"},
        {0x0816, "pt-br"}, {0x0409, "en"},     {0xC009, "en-us"}, {0x301A, "sr-me-cyrl"}, {0x0477, nullptr},
        {0x0000, nullptr}, {0x4C0A, "es"},     {0x0443, "uz-latn"},
    };
    // A record is filled when it is constructed; language_tags_init gives the same.
    const cl::language_tags constructed;
    const cl::language_tags initialised = cl::language_tags_init();
    for (const cl::language_tags* tags : {&constructed, &initialised}) {
        EXPECT_EQ(tags->tags.size(), 85u);
        for (const row& r : rows) {
            // Set anew for each id, so that a failed lookup, as for 0x0477, is seen to leave the
            // caller's text as it was.
            std::u16string tag = u"unchanged";
            EXPECT_EQ(tags->tag_of(r.id, tag), r.tag != nullptr) << std::hex << r.id;
            EXPECT_EQ(n(tag), r.tag ? r.tag : "unchanged") << std::hex << r.id;
        }
    }
}

TEST_F(language, the_current_tag_is_the_system_language_s)
{
    // Built before the registry changes below. The same record answers "en" and then "de-at", so
    // current() has to look up the system language at each call, not when the table is filled.
    const cl::language_tags tags = cl::language_tags_init();
    EXPECT_EQ(n(tags.current()), "en");   // a fresh machine is 0409
    set_system_language(u"0C07");
    EXPECT_EQ(n(tags.current()), "de-at");
    EXPECT_EQ(n(cl::language_table().current()), "de-at");
    EXPECT_EQ(&cl::language_table(), &cl::language_table());
    // tag_of finds no tag for this id, and current() then gives "en" rather than an empty text.
    set_system_language(u"0477");
    EXPECT_EQ(n(tags.current()), "en");
}

TEST_F(language, the_choice_falls_back_on_the_system_language_then_english_then_the_first)
{
    struct row {
        const char* what;
        const char16_t* system;
        std::vector<uint16_t> defined;
        uint16_t asked, chosen;
    };
    // The rows go down the order of the choice. In the third, the system's 0x0C07 is primary 7,
    // which with sublanguage 1 makes 0x0407. The fourth defines only 0x807 for that language,
    // found by primary 7 alone. In the last, 0x807 shares its primary language with the asked
    // 0x0407, but only the system's language is widened this way, so the first one, 0x411, is
    // taken.
    const row rows[] = {
        {"the requested id", u"0407", {0x407, 0x409}, 0x409, 0x409},
        {"the system language", u"0407", {0x409, 0x407}, 0x0C07, 0x407},
        {"the system's primary language with sublanguage 1", u"0C07", {0x409, 0x407}, 0x0411, 0x407},
        {"the system's primary language", u"0C07", {0x409, 0x807}, 0x0411, 0x807},
        {"English", u"040C", {0x407, 0x409}, 0x0C07, 0x409},
        {"the first language", u"0407", {0x411, 0x412}, 0x0407, 0x411},
        {"no fallback on the requested primary language", u"0409", {0x411, 0x807}, 0x0407, 0x411},
    };
    for (const row& r : rows) {
        set_system_language(r.system);
        cl::ml_language_list list;
        for (uint16_t id : r.defined)
            list.add_language(id);
        // The call returns the id and also makes that language the list's current one; both
        // effects are checked.
        EXPECT_EQ(cl::ML::find_language(list, r.asked), r.chosen) << r.what;
        ASSERT_NE(list.current(), nullptr);
        EXPECT_EQ(list.current()->ids.front(), r.chosen) << r.what;
    }
    EXPECT_EQ(errors, "");
    cl::ml_language_list empty;
    // With nothing to choose from, the result is 0 and an error is traced. Falling back on the
    // first language, as in the rows above, traces none.
    EXPECT_EQ(empty.find_language(0x407), 0);
    EXPECT_EQ(errors, "No language found in multi language file!\n");
}

TEST_F(language, init_loads_the_chosen_language_with_its_fallbacks)
{
    put("lang\\varoml.txt", "#language 0x409\nkey = \"English\";\nonly_en = \"en\";\nwelcome = \"Welcome to %p!\";\n"
                            "#language 0x407\n#fallback 0x409\nkey = \"Deutsch\";\n");
    put("lang\\varoml_ja.txt", "#language 0x411\nkey = \"Nihongo\";\n");
    const std::u16string main_file = win("lang\\varoml.txt");
    const std::u16string pattern = win("lang\\varoml_*.txt");
    // This fills cl::ml, the program's engine, and not the fixture's own, so the loaded texts
    // outlast the test.
    ASSERT_TRUE(cl::ml_init_language(0x407, main_file, pattern, u"Korvalune", nullptr));
    // The three bytes before the name are not part of the key: the lookups after the second init
    // find the same text without them.
    EXPECT_EQ(n(cl::ml.get("\xE6\xB1\xD7key")), "Deutsch");
    EXPECT_EQ(n(cl::ml.get("\xE6\xB1\xD7only_en")), "en");
    EXPECT_EQ(n(cl::ml.get("\xE6\xB1\xD7welcome")), "Welcome to Korvalune!");
    EXPECT_EQ(cl::ml.language_id, 0x407);
    // A language that only the extra file defines falls back on English.
    ASSERT_TRUE(cl::ml_init_language(0x411, main_file, pattern, u"Korvalune", nullptr));
    EXPECT_EQ(n(cl::ml.get("key")), "Nihongo");
    EXPECT_EQ(n(cl::ml.get("only_en")), "en");
    // Without any language, and without the main file, nothing loads.
    put("lang\\empty.txt", "// nothing\n");
    EXPECT_FALSE(cl::ml_init_language(0x407, win("lang\\empty.txt"), u"", u"Korvalune", nullptr));
    EXPECT_EQ(errors, "No language found in multi language file!\n");
    // The pattern still matches varoml_ja.txt, which defines languages, but extra files do not
    // make up for a missing main file.
    EXPECT_FALSE(cl::ml_init_language(0x407, win("lang\\absent.txt"), pattern, u"Korvalune", nullptr));
}

}  // namespace
