// restore_point_test.cpp: restore points against the in-process System
// Restore library, which records every request in the machine root: the
// availability check, begin and end with their trace, the types that do
// nothing, the description's length, a missing helper library or System
// Restore, and the PATH helpers.
#include "installer/tasks/restore_point.h"

#include <optional>

#include "common/dll/dll_cache.h"
#include "common/text/utf8.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/process/environment.h"

namespace {

// The tests run the restore point functions against a library that records the requests it
// receives, then compare that list, the trace text and PATH with what each call should leave. The
// fixture gives each test a new record and remembers PATH, because PATH belongs to the whole
// process and the functions may extend it. A record goes from init through begin to end or cancel,
// and its started flag decides whether the closing call sends anything. The last two tests
// exercise the PATH helpers alone.
constexpr char16_t wbem[] = u"C:\\Windows\\System32\\Wbem";

struct restore_points : setup_fixture {
    std::optional<std::u16string> saved_path;
    setup::restore_point record;

    restore_points()
    {
        std::u16string path;
        if (win::environment_variable(u"PATH", path)) saved_path = path;
        setup::restore_point_init(record);
    }
    // Runs before the base fixture's destructor, so the machine root still exists here. A PATH
    // that was not set at the start is null again, which removes the variable instead of leaving
    // it empty.
    ~restore_points() override
    {
        win::set_environment_variable_w(u"PATH", saved_path ? saved_path->c_str() : nullptr);
        // System Restore present again for the next test, bound anew.
        win::add_system_restore_library();
        cl::release_static_dll_funcs();
    }
    static void set_path(const std::u16string& value) { win::set_environment_variable_w(u"PATH", value.c_str()); }
    static std::u16string path() { return setup::get_env_var(u"PATH"); }
    static std::vector<win::restore_point_request> requests() { return win::recorded_restore_points(); }
};

TEST_F(restore_points, availability_begins_and_cancels_one_restore_point_once_per_record)
{
    // PATH starts without the Wbem folder, so that the folder added by the check shows up as a
    // second entry.
    set_path(u"C:\\Tools");
    EXPECT_TRUE(setup::restore_point_available(record));
    EXPECT_TRUE(setup::restore_point_available(record));
    const auto seen = requests();
    // One check is a begin and a cancelling end, two requests. A second real check would make it
    // four.
    ASSERT_EQ(seen.size(), 2u) << "the second answer came from the first check";
    EXPECT_EQ(seen[0].event_type, 100u);
    EXPECT_EQ(seen[0].restore_point_type, 0u);
    EXPECT_EQ(seen[0].description, u"restore point availability check");
    EXPECT_EQ(seen[1].event_type, 101u);
    // Type 13 on the end request cancels the point, so the check leaves no restore point behind.
    EXPECT_EQ(seen[1].restore_point_type, 13u);
    // The sequence number handed out by the begin must come back with the end, since it tells
    // System Restore which point is meant.
    EXPECT_EQ(seen[1].sequence_number, seen[0].sequence_number);
    EXPECT_EQ(path(), u"C:\\Tools;" + std::u16string(wbem)) << "the Wbem folder went on PATH";
    EXPECT_TRUE(trace.empty()) << "the check traces nothing";
    // The check must not mark the record as started, or a later end or cancel would close a point
    // that is already cancelled.
    EXPECT_FALSE(record.started);
}

TEST_F(restore_points, begin_and_end_record_the_installation_and_trace_both)
{
    setup::restore_point_begin(record, "Korvalune", &cl::msg_tracer, setup::application_install);
    EXPECT_TRUE(record.started);
    setup::restore_point_end(record);
    setup::restore_point_cancel(record);   // only releases the name
    EXPECT_TRUE(record.name.empty());
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event_type, 100u);
    EXPECT_EQ(seen[0].restore_point_type, 0u);
    EXPECT_EQ(seen[0].description, u"Installed Korvalune");
    EXPECT_EQ(seen[1].event_type, 101u);
    // A normal end repeats the type of the begin, here 0, and so keeps the point; compare the 13
    // of a cancel.
    EXPECT_EQ(seen[1].restore_point_type, 0u);
    EXPECT_EQ(seen[1].sequence_number, seen[0].sequence_number);
    EXPECT_EQ(trace, "Restore point 'Installed Korvalune' started\nRestore point 'Installed Korvalune' ended\n");
}

TEST_F(restore_points, the_types_choose_the_word_and_others_call_nothing)
{
    struct row {
        uint32_t type;
        const char16_t* description;   // null: nothing is called
    };
    // Types 10, 1 and 12 each select a verb put before the product name, while 5 and 13 must leave
    // the record unstarted. The rows that start come first, because the last trace check below
    // relies on that order.
    const row rows[] = {{10, u"Installed P"}, {1, u"Removed P"}, {12, u"Configured P"}, {5, nullptr}, {13, nullptr}};
    for (const row& r : rows) {
        // Requests pile up over the whole loop, so each row counts from its own start: 0, 2 and 4
        // for the first three rows, then 6 for both silent ones.
        const size_t before = requests().size();
        setup::restore_point one;
        setup::restore_point_init(one);
        setup::restore_point_begin(one, "P", &cl::msg_tracer, r.type);
        EXPECT_EQ(one.started, r.description != nullptr) << r.type;
        // Called for the silent rows too: cancelling a record that never started must add no
        // request.
        setup::restore_point_cancel(one);
        const auto seen = requests();
        if (!r.description) {
            EXPECT_EQ(seen.size(), before) << r.type;
            continue;
        }
        ASSERT_EQ(seen.size(), before + 2) << r.type;
        EXPECT_EQ(seen[before].description, r.description) << r.type;
        EXPECT_EQ(seen[before + 1].restore_point_type, 13u) << "cancelled";
    }
    EXPECT_EQ(trace.find("'Installed P' started\nRestore point 'Installed P' cancelled\n") != std::string::npos, true)
        << trace;
    // Configured is the last row that starts a point, so no "started" may follow its cancel line.
    EXPECT_EQ(trace.find("started", trace.find("Configured P' cancelled")), std::string::npos)
        << "types 5 and 13 traced nothing";
}

TEST_F(restore_points, a_long_name_is_cut_to_63_characters)
{
    const std::string name(60, 'n');
    // "Installed " takes 10 of the 63 characters, which leaves 53 of the 60 letters. The null
    // tracer shows that a begin works without a trace.
    setup::restore_point_begin(record, name, nullptr, setup::application_install);
    const auto seen = requests();
    // Only the begin is recorded, as this test never ends or cancels the point.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].description, u"Installed " + std::u16string(53, u'n'));
    EXPECT_EQ(seen[0].description.size(), 63u);
    EXPECT_TRUE(trace.empty()) << "no trace given";
}

TEST_F(restore_points, without_the_helper_library_nothing_is_called)
{
    std::filesystem::remove(host("Windows/System32/Wbem/framedyn.dll"));
    // PATH is given a known value to show that a failed preparation leaves it alone.
    set_path(u"C:\\Tools");
    setup::restore_point_begin(record, "Korvalune", &cl::msg_tracer, setup::application_install);
    EXPECT_FALSE(record.started);
    EXPECT_FALSE(record.prepared);
    EXPECT_FALSE(setup::restore_point_available(record));
    EXPECT_TRUE(requests().empty());
    // Begin and the availability check both failed, yet there is one line: only the begin reports
    // the missing file.
    EXPECT_EQ(trace, "Cannot start restore point: file C:\\Windows\\System32\\Wbem\\framedyn.dll not found.\n");
    EXPECT_EQ(path(), u"C:\\Tools");
    // A later begin on the same record tries the preparation again.
    put("Windows/System32/Wbem/framedyn.dll", "");
    // The file put back is empty, so its presence is enough for the preparation; its content does
    // not matter.
    setup::restore_point_begin(record, "Korvalune", &cl::msg_tracer, setup::application_install);
    EXPECT_TRUE(record.started);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(restore_points, without_system_restore_every_call_fails_with_126)
{
    ASSERT_TRUE(win::remove_virtual_library(win::system_library_path(u"SRCLIENT.DLL")));
    // Function addresses bound earlier would outlast the removed library, so they are dropped and
    // the next call has to look the library up again.
    cl::release_static_dll_funcs();
    win::restore_point_info_w request;
    request.event_type = 100;
    win::state_mgr_status status;
    // With no library to fill in the status, the wrapper itself returns 0 and stores 126, the
    // Windows error for a module that was not found.
    EXPECT_EQ(setup::set_restore_point(request, status), 0);
    EXPECT_EQ(status.status, 126u);
    EXPECT_FALSE(setup::restore_point_available(record));
    setup::restore_point_begin(record, "Korvalune", &cl::msg_tracer, setup::application_install);
    EXPECT_FALSE(record.started);
    setup::restore_point_end(record);
    setup::restore_point_cancel(record);
    EXPECT_TRUE(trace.empty()) << "a failed begin is silent; end and cancel had nothing to do";
    EXPECT_TRUE(requests().empty());
}

TEST_F(restore_points, path_has_dir_finds_the_folder_as_path_spells_it)
{
    struct row {
        const char16_t* path;
        bool found;
    };
    // An entry matches whatever its case and with a trailing "\" or "\.", but only as a whole
    // entry: "WbemX", "Wbem\x" and "X:\C:\Windows\System32\Wbem" contain the text and still do not
    // count. In the row with WbemX before Wbem, the near miss must not end the search.
    const row rows[] = {
        {u"c:\\windows\\system32\\wbem", true},
        {u"C:\\A;C:\\WINDOWS\\System32\\WBEM\\;C:\\B", true},
        {u"C:\\A;C:\\Windows\\System32\\Wbem\\.", true},
        {u"C:\\Windows\\System32\\Wbem\\.;C:\\B", true},
        {u"C:\\A;C:\\Windows\\System32\\Wbem", true},
        {u"C:\\Windows\\System32\\WbemX", false},
        {u"C:\\A;C:\\Windows\\System32\\WbemX;X:\\C:\\Windows\\System32\\Wbem", false},
        {u"C:\\Windows\\System32\\WbemX;C:\\Windows\\System32\\Wbem", true},
        {u"C:\\Windows\\System32\\Wbem\\x", false},
        {u"", false},
    };
    for (const row& r : rows) {
        set_path(r.path);
        // The folder asked for may be spelled in the same loose ways as the entry, so all three
        // spellings must give one answer.
        for (const char16_t* dir : {wbem, u"C:\\Windows\\System32\\Wbem\\", u"c:\\windows\\system32\\wbem\\."})
            EXPECT_EQ(setup::path_has_dir(dir), r.found) << cl::to_utf8(r.path) << " / " << cl::to_utf8(dir);
        const std::u16string before = path();
        // Appending looks for the folder first, so a PATH that has it in any accepted spelling
        // stays exactly as it was.
        EXPECT_TRUE(setup::add_dir_to_path(wbem, true));
        if (r.found)
            EXPECT_EQ(path(), before) << cl::to_utf8(r.path);
        else if (before.empty())
            EXPECT_EQ(path(), wbem);
        else
            EXPECT_EQ(path(), before + u";" + wbem) << cl::to_utf8(r.path);
    }
    // Drive roots keep their backslash.
    set_path(u"D:\\;E:\\x");
    // Without its backslash "D:" would mean the current folder of that drive, not its root. "E:\"
    // must not match the entry "E:\x" merely because that begins with it.
    EXPECT_TRUE(setup::path_has_dir(u"D:\\"));
    EXPECT_TRUE(setup::path_has_dir(u"d:\\."));
    EXPECT_FALSE(setup::path_has_dir(u"E:\\"));
}

TEST_F(restore_points, adding_to_an_empty_or_long_path)
{
    win::set_environment_variable_w(u"PATH", nullptr);
    // The closing backslash is dropped before the folder is stored.
    EXPECT_TRUE(setup::add_dir_to_path(u"C:\\Windows\\System32\\Wbem\\", true));
    EXPECT_EQ(path(), wbem) << "exactly the folder";
    set_path(u"");
    EXPECT_TRUE(setup::add_dir_to_path(wbem, false));
    EXPECT_EQ(path(), wbem) << "prepended without ';'";
    set_path(u"C:\\A;");
    EXPECT_TRUE(setup::add_dir_to_path(u"C:\\First\\", false));
    EXPECT_EQ(path(), u"C:\\First;C:\\A;");
    EXPECT_TRUE(setup::add_dir_to_path(u"C:\\First", false)) << "prepending does not look first";
    EXPECT_EQ(path(), u"C:\\First;C:\\First;C:\\A;");
    // PATH already ends in ";", so appending adds no second separator.
    EXPECT_TRUE(setup::add_dir_to_path(u"C:\\Last", true));
    EXPECT_EQ(path(), u"C:\\First;C:\\First;C:\\A;C:\\Last");

    // 2000 filler characters, ";" and the 24 of the folder make 2025. The folder stands last, so a
    // read cut short would lose it.
    const std::u16string long_path = std::u16string(2000, u'x') + u";" + wbem;
    set_path(long_path);
    EXPECT_EQ(path(), long_path) << "read completely";
    EXPECT_TRUE(setup::path_has_dir(wbem));
}

}  // namespace
