// action_log_test.cpp: records appended by kind, and desktop links that an
// independent reader accepts, each recorded once it is written.
#include "demon/actionlog/action_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "platform/machine/root.h"
#include "platform/machine/test_root.h"
#include "platform/shell/tests/lnk_reader.h"

namespace {

// Checks the action log through its public members: how many arguments each kind keeps, and what
// remains after a desktop link succeeds or fails. The link tests run under a machine::test_root,
// so the files land in a folder of the test and can be inspected there.
TEST(action_log, add_takes_the_kinds_number_of_arguments)
{
    demon::action_log log;
    log.add(11, u"k", u"v", u"1", u"text");
    log.add(3, u"link", u"ignored");
    log.add(0, u"ignored");
    log.add(13, u"s", u"d", u"0011223344556677", u"ignored");
    // Kinds 0 and 14 lie on either side of the kinds with arguments; both still add a record, but
    // an empty one.
    log.add(14, u"ignored");
    ASSERT_EQ(log.records.size(), 5u);
    EXPECT_EQ(log.records[0].args, (std::deque<std::u16string>{u"k", u"v", u"1", u"text"}));
    EXPECT_EQ(log.records[1].args, (std::deque<std::u16string>{u"link"}));
    EXPECT_TRUE(log.records[2].args.empty());
    EXPECT_EQ(log.records[3].args.size(), 3u);
    EXPECT_TRUE(log.records[4].args.empty());
    // Kind 2 takes two arguments in the table, but add_record does not consult it.
    log.add_record(2, {u"only one"});   // copied as given
    EXPECT_EQ(log.records.back().args.size(), 1u);
    EXPECT_EQ(log.last_error, 0u);
}

TEST(action_log, desktop_links_are_written_and_recorded)
{
    machine::test_root root;
    // The root holds drive C: as the folder "c", so this is where C:\Users\<user>\Desktop lands on
    // disk.
    const std::filesystem::path desktop =
        root.path() / "c" / "Users" / std::filesystem::path(std::u16string(machine::user_name())) / "Desktop";
    std::ofstream(root.path() / "c" / "k.exe") << "MZ";
    demon::action_log log;
    ASSERT_TRUE(log.create_desktop_link(u"Korvalune Calibration", u"C:\\k.exe", u"-calibrate", u"", u"Calibrate",
                                        u"", 0));
    auto read = read_lnk(desktop / "Korvalune Calibration.lnk");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->local_path, "C:\\k.exe");
    EXPECT_EQ(read->arguments, "-calibrate");
    // Empty strings must leave these fields out of the link, not store them as empty.
    EXPECT_FALSE(read->has_working_directory);
    EXPECT_FALSE(read->has_icon_location);

    // The extension matches in any case, so no second ".lnk" is added and the given spelling
    // stays.
    ASSERT_TRUE(log.create_desktop_link(u"Other.LNK", u"C:\\k.exe", u"", u"C:\\", u"", u"C:\\k.exe", 2));
    EXPECT_TRUE(std::filesystem::exists(desktop / "Other.LNK"));
    // The same name overwrites the file but still adds a record, which makes three records for two
    // files.
    ASSERT_TRUE(log.create_desktop_link(u"Korvalune Calibration", u"C:\\k.exe", u"-again", u"", u"", u"", 0));
    EXPECT_EQ(read_lnk(desktop / "Korvalune Calibration.lnk")->arguments, "-again");   // replaced

    const std::u16string first = u"C:\\Users\\" + machine::user_name() + u"\\Desktop\\Korvalune Calibration.lnk";
    ASSERT_EQ(log.records.size(), 3u);
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(log.records[i].kind, 3u);
        EXPECT_EQ(log.records[i].args, std::deque<std::u16string>{first});
    }
    EXPECT_EQ(log.records[1].args[0], u"C:\\Users\\" + machine::user_name() + u"\\Desktop\\Other.LNK");
}

TEST(action_log, a_link_that_cannot_be_written_is_reported)
{
    machine::test_root root;
    std::string trace;
    cl::string_trace sink(&trace);
    cl::tracer_add(&cl::msg_tracer, &sink);
    demon::action_log log;
    // Starts non-zero, so the later check for 0 shows that the failure reset it.
    log.last_error = 5;
    EXPECT_FALSE(log.create_desktop_link(u"bad\\name", u"C:\\k.exe", u"", u"", u"", u"", 0));   // no such folder
    // The tracer was given the address of a local sink, so it is detached before the sink goes out
    // of scope.
    cl::tracer_remove(&cl::msg_tracer, &sink);
    EXPECT_TRUE(log.records.empty());
    EXPECT_EQ(log.last_error, 0u);
    EXPECT_EQ(log.last_error_message, u"Desktop link could not be created.");
    EXPECT_EQ(trace, "Creating desktop link bad\\name to C:\\k.exe failed.\n");
}

}  // namespace
