// inf_file_test.cpp: the INF reader: sections, keys and fields, quotes,
// comments, joined lines and %strings%, and the faults it refuses.
#include <gtest/gtest.h>

#include <string>

#include "platform/setupapi/inf_file.h"

namespace {

// Feeds small INF texts to the parser and checks what its lookups return, in two table-driven
// tests: one for well-formed text, one for faults and the line they are reported on. The helpers
// widen and narrow strings character by character, which is enough because the texts are plain
// ASCII. One lookup helper folds a missing line and a missing field into the same marker, so a
// table row can expect either.
std::u16string w(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

std::string n(const std::u16string& s)
{
    return std::string(s.begin(), s.end());
}

// Field n of the first line with the key in the section, "<none>" when absent.
std::string field_of(const win::inf_file& inf, const char* section, const char* key, uint32_t index)
{
    const win::inf_line* l = inf.find_line(w(section), w(key));
    std::u16string out;
    if (!l || !win::inf_file::field(*l, index, out))
        return "<none>";
    return n(out);
}

TEST(inf_file, fields_quotes_and_strings)
{
    // [Strings] comes last, so the %names% above it must resolve against definitions that appear
    // later.
    const std::string text =
        "; a comment line\r\n"
        "[Version]\r\n"
        "Signature = \"$Windows NT$\"   ; trailing comment\r\n"
        "Provider  = %Maker%\r\n"
        "DriverVer = 05/02/2026, 5.2.3.4\r\n"
        "[manufacturer]\r\n"
        "%Maker% = Models, NTamd64\r\n"
        "[Models]\r\n"
        "%Desc% = Install, korvalune\r\n"
        "[Joined]\r\n"
        "Files = a.sys, \\\r\n"
        "        b.sys\r\n"
        "[Quoted]\r\n"
        "Text = \"  keeps ; blanks, and \"\"quotes\"\"  \", 100%% done\r\n"
        "[Strings]\r\n"
        "Maker = \"Tumo\"\r\n"
        "Desc = \"Korvalune, the shaper\"\r\n";
    win::inf_file inf;
    uint32_t line = 0;
    ASSERT_TRUE(inf.parse(w(text), line)) << line;
    struct row {
        const char *section, *key;
        uint32_t index;
        std::string value;
    };
    // Index 0 returns the key as the file spells it, so looking up "provider" gives "Provider".
    // DriverVer has two fields, so 3 is past the end. In the quoted text a doubled quote stands
    // for one, and %% for a single percent sign.
    const row rows[] = {
        {"Version", "Signature", 1, "$Windows NT$"},
        {"VERSION", "provider", 0, "Provider"},
        {"Version", "Provider", 1, "Tumo"},
        {"Version", "DriverVer", 2, "5.2.3.4"},
        {"Version", "DriverVer", 3, "<none>"},
        {"Manufacturer", "Tumo", 1, "Models"},
        {"Manufacturer", "Tumo", 2, "NTamd64"},
        {"Models", "Korvalune, the shaper", 2, "korvalune"},
        {"Joined", "Files", 2, "b.sys"},
        {"Quoted", "Text", 1, "  keeps ; blanks, and \"quotes\"  "},
        {"Quoted", "Text", 2, "100% done"},
        {"Missing", "x", 0, "<none>"},
    };
    for (const row& r : rows)
        EXPECT_EQ(field_of(inf, r.section, r.key, r.index), r.value) << r.section << " " << r.key << " " << r.index;
}

TEST(inf_file, faults_name_their_line)
{
    struct row {
        std::string text;
        uint32_t line;
    };
    // Lines count from 1: a key before any section, then an unclosed section name and an unclosed
    // quote, each on the second line.
    const row rows[] = {{"key = value\r\n", 1},
                        {"[Version]\r\n[Broken\r\n", 2},
                        {"[Version]\r\nSignature = \"open\r\n", 2}};
    for (const row& r : rows) {
        win::inf_file inf;
        uint32_t line = 0;
        EXPECT_FALSE(inf.parse(w(r.text), line)) << r.text;
        EXPECT_EQ(line, r.line) << r.text;
    }
}

}  // namespace
