// dir_listing_test.cpp: the walk through a folder tree of the machine root
// and the attribute-filtered listing.
#include "demon/system/dir_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/machine/test_root.h"

namespace {

// C:\w holds a.dmp, b.txt, sub\c.dmp and sub\deep\d.dmp, and empty\.
struct tree {
    // The files are made under the root's c directory, which the code under test addresses as C:\.
    machine::test_root root;
    tree()
    {
        const auto w = root.path() / "c" / "w";
        std::filesystem::create_directories(w / "sub" / "deep");
        std::filesystem::create_directories(w / "empty");
        // Each temporary stream closes its file at the end of the statement, so the files are
        // complete before a test lists them.
        for (auto p : {w / "a.dmp", w / "b.txt", w / "sub" / "c.dmp", w / "sub" / "deep" / "d.dmp"})
            std::ofstream(p) << "x";
    }
};

// Listing order is not fixed, so both sides are sorted before comparing. The copy leaves the
// caller's list in visiting order, which the walk test still needs.
std::vector<std::u16string> sorted(std::vector<std::u16string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(dir_listing, the_walk_visits_every_level_with_its_directory)
{
    tree t;
    std::vector<std::u16string> seen;
    EXPECT_TRUE(demon::walk_dir_files(u"C:\\w\\*.*", [&](const std::u16string& dir, const win::win32_find_data& e) {
        seen.push_back(dir + e.file_name);
        return true;
    }));
    EXPECT_EQ(sorted(seen), sorted({u"C:\\w\\a.dmp", u"C:\\w\\b.txt", u"C:\\w\\sub", u"C:\\w\\empty",
                                    u"C:\\w\\sub\\c.dmp", u"C:\\w\\sub\\deep", u"C:\\w\\sub\\deep\\d.dmp"}));
    // Directories come before anything below them.
    const auto at = [&](const char16_t* s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
    // These positions come from the unsorted list; the comparison above has already shown that
    // both names are in it.
    EXPECT_LT(at(u"C:\\w\\sub"), at(u"C:\\w\\sub\\c.dmp"));

    // Directories refused: only the top level.
    seen.clear();
    // A false answer for a directory only keeps the search out of it; the call still succeeds.
    EXPECT_TRUE(demon::find_files(u"C:\\w\\*", [&](const std::u16string&, const win::win32_find_data& e) {
        seen.push_back(e.file_name);
        return !(e.file_attributes & win::file_attribute_directory);
    }));
    EXPECT_EQ(sorted(seen), sorted({u"a.dmp", u"b.txt", u"sub", u"empty"}));
}

TEST(dir_listing, a_file_answering_false_stops_the_whole_walk)
{
    tree t;
    std::vector<std::u16string> seen;
    // Directories are accepted here, so sub may be reported before the first file. Its c.dmp must
    // stay unseen all the same, which means the descent waits until the level's own listing is
    // finished.
    EXPECT_FALSE(demon::walk_dir_files(u"C:\\w\\*", [&](const std::u16string&, const win::win32_find_data& e) {
        seen.push_back(e.file_name);
        return (e.file_attributes & win::file_attribute_directory) != 0;   // the first file stops it
    }));
    // A dot in the name tells files from folders here, as no folder of the tree has one.
    const size_t files = size_t(std::count_if(seen.begin(), seen.end(), [](const std::u16string& n) {
        return n.find(u'.') != std::u16string::npos;
    }));
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), u"c.dmp"), 0);   // no subdirectory walked
    EXPECT_EQ(std::count(seen.begin(), seen.end(), u"deep"), 0);

    // A file deep down stops the levels above it too.
    seen.clear();
    EXPECT_FALSE(demon::walk_dir_files(u"C:\\w\\*", [&](const std::u16string&, const win::win32_find_data& e) {
        seen.push_back(e.file_name);
        return std::u16string(e.file_name) != u"d.dmp";
    }));
    // Nothing may be visited after the refused file, at its own level or above.
    EXPECT_EQ(seen.back(), u"d.dmp");
}

TEST(dir_listing, a_missing_folder_is_an_empty_walk_and_a_failed_listing)
{
    tree t;
    int calls = 0;
    EXPECT_TRUE(demon::walk_dir_files(u"C:\\nowhere\\*.*", [&](const std::u16string&, const win::win32_find_data&) {
        ++calls;
        return true;
    }));
    EXPECT_EQ(calls, 0);
    // The entry put in beforehand shows that a failed listing neither clears the vector nor adds
    // to it.
    std::vector<std::u16string> names{u"kept"};
    EXPECT_FALSE(cl::get_dir(names, u"C:\\nowhere\\*.*", 16, 16));
    EXPECT_EQ(names, std::vector<std::u16string>{u"kept"});
}

TEST(dir_listing, the_listing_filters_by_attributes)
{
    tree t;
    std::vector<std::u16string> dirs, files;
    // The third argument masks the attributes and the fourth is the value they must then have.
    // With the directory bit 16, the pair 16, 16 keeps folders and 16, 0 keeps files.
    EXPECT_TRUE(cl::get_dir(dirs, u"C:\\w\\*.*", 16, 16));
    EXPECT_EQ(sorted(dirs), sorted({u"empty", u"sub"}));
    EXPECT_TRUE(cl::get_dir(files, u"C:\\w\\*.*", 16, 0));
    EXPECT_EQ(sorted(files), sorted({u"a.dmp", u"b.txt"}));
    std::vector<std::u16string> dumps;
    // A mask of 0 lets every entry through, so the pattern alone decides; sub\c.dmp is missing
    // because the listing stays on one level.
    EXPECT_TRUE(cl::get_dir(dumps, u"C:\\w\\*.dmp", 0, 0));
    EXPECT_EQ(dumps, std::vector<std::u16string>{u"a.dmp"});
}

}  // namespace
