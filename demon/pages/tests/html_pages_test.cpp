// html_pages_test.cpp: pages written from their templates in the pages'
// language, the start-up's decision to write them, and the local address.
#include "demon/pages/html_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "platform/machine/test_root.h"

namespace {

// Runs the page conversion on a small data folder with its own language engine and ini file. The
// fixture loads English texts, fills the settings and only then attaches the trace sink, so the
// trace begins with the first tested call. Tests write templates through host paths, call the
// conversion with the matching "C:\" paths and compare pages, ini file and trace byte for byte.
// State carries over between calls within one test, which is how the start-up decision is tried
// with and without a stored version.
struct html_fixture : ::testing::Test {
    machine::test_root root;
    // The same folder as data_dir below, seen from the host; the two have to be changed together.
    std::filesystem::path data = root.path() / "c" / "ProgramData" / "Tumo" / "korvalune";
    cl::ini_file global;
    // An engine of its own keeps these texts out of the shared one that the settings point to by
    // default.
    cl::ML engine;
    cl::ml_language_list languages;
    demon::html_conversion c;
    std::string trace;
    cl::string_trace sink{&trace};

    html_fixture()
    {
        std::filesystem::create_directories(data / "pub");
        global.set_file(u"C:\\ProgramData\\Tumo\\korvalune\\global.ini", false);
        // The trailing backslash is required, because "pub\" is appended directly.
        c.data_dir = u"C:\\ProgramData\\Tumo\\korvalune\\";
        c.global_ini = &global;
        c.engine = &engine;
        c.html_language = 1033;
        c.version3 = u"13.10.3004";
        // The text of "self" holds markers, its own among them, to show that inserted text is not
        // expanded again. Only language 0x409, which is 1033, is asked for.
        load_texts("#language 0x409\nx = \"<x>\";\ny = \"<y>\";\nself = \"again #ml_self and #ml_x\";\n"
                   "both = \"english\";\n#language 0x407\nboth = \"deutsch\";\n",
                   {0x409});
        cl::tracer_add(&cl::msg_tracer, &sink);
    }
    ~html_fixture() override { cl::tracer_remove(&cl::msg_tracer, &sink); }

    // ASSERT_TRUE returns from the function it stands in, so this has to be void, and a failed
    // load does not stop the caller.
    void load_texts(const std::string& text, const std::vector<uint16_t>& wanted)
    {
        // Without this the texts of the constructor would remain beside the new ones.
        engine.strings.clear();
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // when the engine reads it.
        std::ofstream(root.path() / "c" / "lang.txt", std::ios::binary) << "\xEF\xBB\xBF" + text;
        ASSERT_TRUE(engine.load(u"C:\\lang.txt", wanted, languages, false, nullptr, false));
    }
    void put(const std::string& name, const std::string& bytes)
    {
        // Binary mode matters here, since the tests choose LF, CR LF or a lone CR on purpose.
        std::ofstream(data / "pub" / name, std::ios::binary) << bytes;
    }
    std::string get(const std::string& name)
    {
        std::ifstream in(data / "pub" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Reads the file on disk and not the ini object, so a match shows that the values were really
    // written out.
    std::string ini_text()
    {
        std::ifstream in(data / "global.ini", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(html_fixture, markers_are_replaced_line_by_line)
{
    // The lines end in LF, CR LF, a lone CR, LF and nothing, and each must come out with CR LF.
    // The second line has beginnings of a marker and a bare one, which stay.
    put("page_tpl.htm",
        "a #ml_x-1 #ml_y b\n"
        "# #m #ml #ml_ c #ml_x\r\n"
        "<p>#ml_self</p>\r"
        "#ml_missing_key\n"
        "last");
    ASSERT_TRUE(demon::replace_ml(c, u"C:\\ProgramData\\Tumo\\korvalune\\pub\\page_tpl.htm",
                                  u"C:\\ProgramData\\Tumo\\korvalune\\pub\\page.htm"));
    EXPECT_EQ(get("page.htm"),
              "a <x>-1 <y> b\r\n"
              "# #m #ml #ml_ c <x>\r\n"
              "<p>again #ml_self and #ml_x</p>\r\n"   // inserted text is not searched again
              "*** ml: String not found [name='missing_key']\r\n"
              "last\r\n");
    // A key without a text puts the engine's message into the page but does not trace anything or
    // fail the call.
    EXPECT_EQ(trace, "");

    // A page keeps its template's encoding.
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("#\0m\0l\0_\0x\0\n\0", 12);
    put("wide_tpl.htm", utf16);
    ASSERT_TRUE(demon::replace_ml(c, u"C:\\ProgramData\\Tumo\\korvalune\\pub\\wide_tpl.htm",
                                  u"C:\\ProgramData\\Tumo\\korvalune\\pub\\wide.htm"));
    // Twelve bytes: two of byte order mark, six for "<x>" and four for CR LF, each character in
    // two bytes.
    EXPECT_EQ(get("wide.htm"), std::string("\xFF\xFE<\0x\0>\0\r\0\n\0", 12));

    EXPECT_FALSE(demon::replace_ml(c, u"C:\\ProgramData\\Tumo\\korvalune\\pub\\none_tpl.htm",
                                   u"C:\\ProgramData\\Tumo\\korvalune\\pub\\none.htm"));
    // The 2 at the end is the Windows error for a file that was not found.
    EXPECT_EQ(trace, "replace_ml: unable to open C:\\ProgramData\\Tumo\\korvalune\\pub\\none_tpl.htm 2\n");
}

TEST_F(html_fixture, page_names_drop_the_template_mark)
{
    EXPECT_EQ(demon::html_page_path(u"C:\\d\\preferences_tpl.htm"), u"C:\\d\\preferences.htm");
    // The dot in the directory name must not be taken for the start of an extension.
    EXPECT_EQ(demon::html_page_path(u"C:\\d.x\\a_tpl"), u"C:\\d.x\\a");
    // The base has exactly four characters, the shortest that is cut, and becomes empty.
    EXPECT_EQ(demon::html_page_path(u"_tpl.htm"), u".htm");
    EXPECT_EQ(demon::html_page_path(u"tpl.htm"), u"tpl.htm");
    EXPECT_EQ(demon::html_page_path(u"ab.htm"), u"ab.htm");   // too short a base stays whole
}

TEST_F(html_fixture, small_or_absent_pages_count_as_missing)
{
    // This case leaves no message, which the full comparison of the trace below relies on.
    EXPECT_TRUE(demon::html_templates_missing(c));   // no template at all
    std::filesystem::create_directories(data / "pub" / "dir_tpl.x");   // directories are no templates
    put("a_tpl.htm", "#ml_x\n");
    EXPECT_TRUE(demon::html_templates_missing(c));
    EXPECT_EQ(trace, "htm file \"C:\\ProgramData\\Tumo\\korvalune\\pub\\a.htm\" missing!\n");
    trace.clear();
    // Four bytes is the largest size that still counts as empty; the fifth byte below makes it a
    // page.
    put("a.htm", "1234");
    EXPECT_TRUE(demon::html_templates_missing(c));
    EXPECT_EQ(trace, "htm file \"C:\\ProgramData\\Tumo\\korvalune\\pub\\a.htm\" empty!\n");
    put("a.htm", "12345");
    EXPECT_FALSE(demon::html_templates_missing(c));
}

TEST_F(html_fixture, without_templates_the_conversion_runs_and_stores_its_version)
{
    // The ini file has no entries yet, so the version and language tests apply along with the
    // missing templates.
    EXPECT_TRUE(demon::check_html_conversion(c, "korvalune.exe"));
    EXPECT_EQ(trace,
              "HTML files not there, converting.\n"
              "New program version, converting HTML files.\n"
              "Changed language, converting HTML files.\n"
              "converting html templates\n"
              "Converting HTML files to language 1033 done.\n");
    // The folder stays empty: the conversion ran over no templates and still counts as done.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data / "pub"), {}), 0);
    EXPECT_NE(ini_text().find("htm_version=13.10.3004"), std::string::npos);
    EXPECT_NE(ini_text().find("htm_langid=1033"), std::string::npos);
}

TEST_F(html_fixture, the_pages_are_written_again_only_when_something_changed)
{
    put("a_tpl.htm", "#ml_x\n");
    // This first run writes the page and stores version and language, which the quiet second call
    // depends on.
    EXPECT_TRUE(demon::check_html_conversion(c, "korvalune.exe"));
    EXPECT_EQ(get("a.htm"), "<x>\r\n");
    trace.clear();
    // An option that does not force anything must not start a conversion.
    EXPECT_FALSE(demon::check_html_conversion(c, "korvalune.exe -d1"));
    EXPECT_EQ(trace, "");
    EXPECT_TRUE(demon::check_html_conversion(c, "korvalune.exe -htmlconv"));
    // Only the forcing reason is named, so the page, version and language were all found in order.
    EXPECT_EQ(trace, "Forced HTML conversion\nconverting html templates\nConverting HTML files to language 1033 done.\n");
    trace.clear();
    // Only the language differs now from what the last run stored.
    c.html_language = 1031;
    EXPECT_TRUE(demon::check_html_conversion(c, "korvalune.exe"));
    // The message is 41 characters long with its line feed. Standing first, it shows that no
    // earlier reason applied.
    EXPECT_EQ(trace.substr(0, 41), "Changed language, converting HTML files.\n");
}

TEST_F(html_fixture, a_switched_off_conversion_leaves_the_pages)
{
    put("a_tpl.htm", "#ml_x\n");
    put("a.htm", "kept by the user");
    // The file holds neither version nor language, so there are several reasons to convert besides
    // the forcing option, and the switch has to win over them.
    std::ofstream(data / "global.ini", std::ios::binary) << "[All]\r\ndisable_htmconv=1\r\n";
    // True means that the step ran, not that pages were written.
    EXPECT_TRUE(demon::check_html_conversion(c, "korvalune.exe -force_html_conversion"));
    EXPECT_EQ(get("a.htm"), "kept by the user");
    EXPECT_EQ(trace.find("converting html templates"), std::string::npos);
    // The version is stored even so, and it will not be a reason again at the next start.
    EXPECT_NE(ini_text().find("htm_version=13.10.3004"), std::string::npos);
}

TEST_F(html_fixture, translators_see_which_texts_came_from_another_language)
{
    // Both languages are wanted here, but each key has a text in only one of them.
    load_texts("#language 0x407\nde = \"nur deutsch\";\n#language 0x409\nen = \"english only\";\n", {0x407, 0x409});
    c.html_language = 0x407;
    put("t_tpl.htm", "#ml_de #ml_en #ml_gone\n");
    c.mark_untranslated = true;
    ASSERT_TRUE(demon::replace_ml(c, u"C:\\ProgramData\\Tumo\\korvalune\\pub\\t_tpl.htm",
                                  u"C:\\ProgramData\\Tumo\\korvalune\\pub\\t.htm"));
    // "de" comes from the page language 0x407 and stays plain. "en" comes from 0x409 and is
    // marked, and so is the message for the unknown key.
    EXPECT_EQ(get("t.htm"),
              "nur deutsch <q title=\"en\">english only</q> "
              "<q title=\"gone\">*** ml: String not found [name='gone']</q>\r\n");
    c.mark_untranslated = false;
    // This flag works alone, so the text in the page language is now marked too.
    c.mark_all = true;
    ASSERT_TRUE(demon::replace_ml(c, u"C:\\ProgramData\\Tumo\\korvalune\\pub\\t_tpl.htm",
                                  u"C:\\ProgramData\\Tumo\\korvalune\\pub\\t.htm"));
    EXPECT_EQ(get("t.htm").rfind("<q title=\"de\">nur deutsch</q> <q title=\"en\">", 0), 0u);
}

TEST_F(html_fixture, the_local_address_carries_the_server_port)
{
    // No port is stored yet, so the default appears.
    EXPECT_EQ(demon::local_web_url(global), u"http://localhost:1487");
    global.put_string(u"All", u"server_port", u"8080", false);
    // The new port is seen through the same ini object without a flush.
    EXPECT_EQ(demon::local_web_url(global) + u"/korvalune/console.htm", u"http://localhost:8080/korvalune/console.htm");
}

TEST_F(html_fixture, hostile_templates_convert_and_end)
{
    // Many markers on one line, texts holding markers, bare markers at the
    // end, a NUL and bytes that are no UTF-8: each line ends, nothing loops.
    std::string line;
    // Each round has a marker with markers in its text, a bare one and a plain one, with no blanks
    // between them. The "#" of the next marker alone ends the key before it.
    for (int i = 0; i < 2000; ++i) line += "#ml_self#ml_#ml_x";
    put("h_tpl.htm", line + "\n" + std::string("\0\xFF\xFE#ml_x#ml_", 10) + "\n#ml_");
    ASSERT_TRUE(demon::replace_ml(c, u"C:\\ProgramData\\Tumo\\korvalune\\pub\\h_tpl.htm",
                                  u"C:\\ProgramData\\Tumo\\korvalune\\pub\\h.htm"));
    const std::string page = get("h.htm");
    std::string expected;
    // The text of "self" stays unexpanded, the bare marker is copied and only the last one becomes
    // "<x>".
    for (int i = 0; i < 2000; ++i) expected += "again #ml_self and #ml_x#ml_<x>";
    // The two extra characters are the CR LF behind the line.
    EXPECT_EQ(page.substr(0, expected.size() + 2), expected + "\r\n");
    // The last line is a bare marker without a line ending: four characters kept and two added.
    EXPECT_EQ(page.substr(page.size() - 6), "#ml_\r\n");

    // A UTF-16 template of an odd length.
    put("odd_tpl.htm", std::string("\xFF\xFE#\0m\0l\0_\0x\0\n", 12));
    EXPECT_TRUE(demon::replace_ml(c, u"C:\\ProgramData\\Tumo\\korvalune\\pub\\odd_tpl.htm",
                                  u"C:\\ProgramData\\Tumo\\korvalune\\pub\\odd.htm"));
    EXPECT_EQ(get("odd.htm").substr(0, 12), std::string("\xFF\xFE<\0x\0>\0\r\0\n\0", 12));
}

}  // namespace
