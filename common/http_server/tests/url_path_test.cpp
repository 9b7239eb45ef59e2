// url_path_test.cpp: request paths decoded and refused, and local paths
// validated against the machine root's drive.
#include "common/http_server/url_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text/utf8.h"
#include "platform/machine/test_root.h"

namespace {

TEST(decode_url_path, resolves_and_refuses)
{
    // An empty out means the path is refused.
    struct row { std::string in, out; };
    // A ".." followed by a separator removes the segment before it, and the path is refused if
    // there is none: "/a/../../x" uses up "a" and then has nothing left. A ".." at the very end
    // stays as it is, as in "/a/..", and validate_local_path refuses a path that ends so. Names
    // that merely contain dots, such as "a.." or "...", are kept. The row with a NUL passes its
    // length, since a plain literal would stop at "/a".
    const row rows[] = {
        {"/a/../b", "\\b"},
        {"/a/b/../../c", "\\c"},
        {"/a//b/./c", "\\a\\b\\c"},
        {"\\a\\b", "\\a\\b"},
        {"/a..\\b", "\\a..\\b"},
        {"/a/..", "\\a\\.."},
        {"/x/../y", "\\y"},
        {"/a/././/./b", "\\a\\b"},
        {"/a/.../b", "\\a\\...\\b"},
        {"//..", "\\.."},
        {"/\xc3\xa9t\xc3\xa9", "\\\xc3\xa9t\xc3\xa9"},
        // refused
        {"/../x", ""},
        {"/a/../../x", ""},
        {"//../x", ""},
        {"/a/./../../x", ""},
        {"", ""},
        {"a/b", ""},
        {"/a:b", ""},
        {"/a\x01", ""},
        {std::string("/a\0b", 4), ""},
        {"/a<b", ""},
        {"/a>b", ""},
        {"/a\"b", ""},
        {"/a|b", ""},
        {"/a?b", ""},
        {"/a*b", ""},
        {"/\xff\xfe", ""},
        {"/\xc3", ""},
    };
    for (const row& r : rows) EXPECT_EQ(cl::to_utf8(cl::decode_url_path(r.in)), r.out) << r.in;
}

class validate_local_path_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory "c" under the test root stands for drive C:, so this is C:\www in the rows
        // below.
        const auto www = root.path() / "c" / "www";
        std::filesystem::create_directories(www / "sub");
        std::ofstream(www / "index.html") << "x";
        std::ofstream(www / "console") << "x";
        std::ofstream(root.path() / "c" / "secret.txt") << "s";
        // This link leads out of www and "sublink" stays inside it; both are refused, so where a
        // link points makes no difference.
        std::filesystem::create_symlink("../secret.txt", www / "link.txt");
        std::filesystem::create_directory_symlink("sub", www / "sublink");
    }
    machine::test_root root;
};

TEST_F(validate_local_path_test, accepts_plain_paths_and_refuses_escapes)
{
    struct row { std::u16string path; bool ok; };
    // A path needn't exist to be accepted, and letter case is ignored. Device names are refused in
    // any segment, with an extension or a trailing blank too, but only as whole names: "console"
    // passes although it starts with "con".
    const row rows[] = {
        {u"C:\\www\\index.html", true},
        {u"c:\\www\\INDEX.HTML", true},
        {u"C:\\www\\missing.html", true},
        {u"C:\\www\\console", true},
        {u"C:\\www\\sub\\", true},
        {u"C:\\www\\nul", false},
        {u"C:\\www\\Con.txt", false},
        {u"C:\\www\\com1.log", false},
        {u"C:\\www\\LPT9", false},
        {u"C:\\www\\clock$", false},
        {u"C:\\www\\sub\\aux\\x", false},
        {u"C:\\www\\nul \\x", false},
        {u"C:\\www\\index.html.", false},
        {u"C:\\www\\index.html ", false},
        {u"C:\\www\\..\\secret.txt", false},
        {u"C:\\www\\..", false},
        {u"C:\\www\\.\\index.html", false},
        {u"C:\\www\\\\index.html", false},
        {u"C:\\www/index.html", false},
        {u"C:\\www\\a:b", false},
        {u"C:\\www\\a*", false},
        {u"C:\\www\\link.txt", false},
        {u"C:\\www\\sublink\\x", false},
        {u"C:www", false},
        {u"1:\\www", false},
        {u"\\\\server\\share\\x", false},
        {u"\\www\\index.html", false},
        {u"C:", false},
        {u"", false},
    };
    for (const row& r : rows) EXPECT_EQ(cl::validate_local_path(r.path), r.ok) << cl::to_utf8(r.path);
}

TEST_F(validate_local_path_test, length_is_bounded_at_260)
{
    std::u16string path = u"C:\\www\\";
    // The prefix has 7 characters, so 253 are added to reach exactly 260, the longest length
    // accepted; the next one makes 261.
    path.append(260 - path.size(), u'a');
    EXPECT_TRUE(cl::validate_local_path(path));
    path += u'a';
    EXPECT_FALSE(cl::validate_local_path(path));
}

}  // namespace
