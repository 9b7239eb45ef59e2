// driver_store_cleanup_test.cpp: the old catalogs and INF files on a fresh
// machine root: which are deleted, which stay, and what is traced.
#include "installer/tasks/driver_store_cleanup.h"

#include "common/text/convert.h"
#include "dll/install/inf_dir.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/win32/file/file.h"

namespace {

// The same folder that setup::catroot_dir() returns, written relative to the machine's drive with
// forward slashes for the fixture's file helpers.
const std::string catroot = "Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}/";

// Works for ASCII only: each character is followed by a zero byte, so "ab" becomes 61 00 62 00. No
// byte order mark is added.
std::string utf16le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

struct driver_store_cleanup : setup_fixture {
    driver_store_cleanup() { velkond::get_device_path(true); }
};

TEST_F(driver_store_cleanup, catalogs_go_only_when_they_name_all_four_files_as_utf16)
{
    const std::string filler(5000, '\x30');   // names across the reader's windows
    struct row {
        const char* name;
        std::string bytes;
        bool deleted;
    };
    // In OEM1.CAT the first name starts at byte 3, the second at 3 + 20 + 5000 = 5023, the third
    // at 10049 and the last, after the "x", at 10066. Odd and even offsets both occur, so a search
    // in steps of two bytes would miss some. The other rows each break one condition: two names
    // missing, names in plain ASCII, a file name that does not start with oem.
    const row rows[] = {
        {"OEM1.CAT", "hdr" + utf16le("varo_m.inf") + filler + utf16le("korvalune.sys") + filler +
                         utf16le("varo.inf") + "x" + utf16le("korvalune.dll"), true},
        {"oem2.cat", utf16le("korvalune.sys") + utf16le("korvalune.dll"), false},
        {"OEM3.CAT", "korvalune.sys korvalune.dll varo.inf varo_m.inf", false},
        {"other.cat", utf16le("korvalune.sys korvalune.dll varo.inf varo_m.inf"), false},
    };
    for (const row& r : rows) put(catroot + r.name, r.bytes);
    EXPECT_EQ(setup::catroot_dir(), u"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\");
    setup::cleanup_catroot();
    for (const row& r : rows) EXPECT_EQ(exists(catroot + r.name), !r.deleted) << r.name;
    EXPECT_EQ(trace, "");
}

TEST_F(driver_store_cleanup, a_catalog_that_cannot_be_deleted_is_traced_and_the_others_still_go)
{
    const std::string all = utf16le("korvalune.sys korvalune.dll varo.inf varo_m.inf");
    put(catroot + "OEM1.CAT", all);
    put(catroot + "OEM2.CAT", all);
    const std::u16string held = setup::catroot_dir() + u"OEM1.CAT";
    // The handle shares reading but not deletion, so Windows refuses to delete the file while it
    // is open.
    win::handle h = win::create_file_w(held.c_str(), win::generic_read, win::file_share_read, nullptr,
                                       win::open_existing, win::file_attribute_normal, nullptr);
    ASSERT_NE(h, win::invalid_handle_value);
    setup::cleanup_catroot();
    win::close_handle(h);
    EXPECT_TRUE(exists(catroot + "OEM1.CAT"));
    EXPECT_FALSE(exists(catroot + "OEM2.CAT"));
    // Only the start is compared, because the reason after the colon is the system's text. The
    // line break is checked separately.
    EXPECT_EQ(trace.rfind("Error deleting file C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}"
                          "\\OEM1.CAT: ", 0), 0u) << trace;
    EXPECT_EQ(trace.back(), '\n');
}

TEST_F(driver_store_cleanup, inf_files_go_with_their_pnf_when_they_name_maker_and_product)
{
    // Starts with the UTF-16 little-endian byte order mark, and the product is in mixed case, so
    // the text must be decoded and compared without regard to case.
    std::string utf16_text = "\xFF\xFE" + utf16le("[Version]\r\nProvider=%Tumo%\r\n[Strings]\r\nx=KorVaLune Filter\r\n");
    struct row {
        const char* name;
        std::string text;
        bool deleted;
    };
    // Both words must occur, in any case and anywhere: in oem2 the maker stands in a comment line.
    // oem3 and oem4 have one word each, and net6 has both but the wrong file name.
    const row rows[] = {
        {"oem1.inf", "[Version]\r\nProvider=TUMO SOFTWARE\r\n\r\n[Strings]\r\nDesc=\"KORVALUNE\"\r\n", true},
        {"OEM2.INF", "; tumo\r\nDriver for korvalune\r\n", true},
        {"oem3.inf", "Provider=Tumo\r\nDesc=Other product\r\n", false},
        {"oem4.inf", "Desc=korvalune\r\n", false},
        {"oem5.inf", utf16_text, true},
        {"net6.inf", "Provider=Tumo\r\nkorvalune\r\n", false},
    };
    for (const row& r : rows) {
        put(std::string("Windows/inf/") + r.name, r.text);
        std::string pnf = r.name;
        // Replaces the last four characters, so OEM2.INF gets the twin OEM2.pnf, whose ending
        // differs in case from the INF file's.
        pnf.replace(pnf.size() - 4, 4, ".pnf");
        put("Windows/inf/" + pnf, "precompiled");
    }
    setup::cleanup_inf_directory();
    for (const row& r : rows) {
        std::string pnf = r.name;
        pnf.replace(pnf.size() - 4, 4, ".pnf");
        EXPECT_EQ(exists(std::string("Windows/inf/") + r.name), !r.deleted) << r.name;
        // The twin's own content names nobody, so it can only go because of its INF file.
        EXPECT_EQ(exists("Windows/inf/" + pnf), !r.deleted) << pnf;
    }
    EXPECT_EQ(trace, "");
}

TEST_F(driver_store_cleanup, the_pnf_twin_goes_only_with_the_flag_and_never_for_a_pnf_match)
{
    put("Windows/inf/oem1.inf", "tumo korvalune");
    put("Windows/inf/oem1.pnf", "tumo korvalune");
    put("Windows/inf/oem2.inf", "tumo korvalune");
    put("Windows/inf/oem2.pnf", "x");
    // The pattern takes in both files and both contain the words, so each is a match in its own
    // right besides being a twin.
    setup::cleanup_inf_files(u"oem1.*", {u"tumo", u"korvalune"}, true);
    EXPECT_FALSE(exists("Windows/inf/oem1.inf"));
    EXPECT_FALSE(exists("Windows/inf/oem1.pnf"));
    setup::cleanup_inf_files(u"oem2.inf", {u"tumo", u"korvalune"}, false);
    EXPECT_FALSE(exists("Windows/inf/oem2.inf"));
    // Without the flag a twin that does not match the pattern stays.
    EXPECT_TRUE(exists("Windows/inf/oem2.pnf"));
}

TEST_F(driver_store_cleanup, nothing_to_clean_does_nothing_and_traces_nothing)
{
    std::filesystem::create_directories(host(catroot));
    setup::cleanup_catroot();
    setup::cleanup_inf_directory();
    // First the folder was empty, now it is missing; neither counts as an error.
    std::filesystem::remove_all(host(catroot));
    setup::cleanup_catroot();
    EXPECT_EQ(trace, "");
    EXPECT_EQ(errors, "");
}

}  // namespace
