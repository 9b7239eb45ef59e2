// install_parts_test.cpp: the steps of the install one by one: result
// combination, SetupAPI log capture, driver store records and clean-up, the
// INF directory and its clean-up, the WMI class and the service steps.
#include <gtest/gtest.h>

#include "dll/install/driver_store.h"
#include "dll/install/inf_folder.h"
#include "dll/install/netcfg_install.h"
#include "dll/install/service_install.h"
#include "dll/install/setupapi_logs.h"
#include "dll/install/tests/install_fixture.h"
#include "dll/install/wmi_register.h"
#include "platform/com/wmi.h"
#include "platform/setupapi/setupapi.h"

namespace install_test {

namespace {

// Calls the steps behind the install directly and compares their answers with small tables of
// rows. Pure functions, such as the combination of results and the text dump, are tested without a
// machine; the others use install_fixture, whose trace shows which action a step took. The store
// and INF steps work on real files below the test root, so a published package is checked both in
// the driver store's list and as a file. Steps that search the INF folder depend on the DevicePath
// value, which their tests set beforehand.
constexpr char16_t current_version[] = u"Software\\Microsoft\\Windows\\CurrentVersion";

std::string line_of(const std::u16string& text, const std::string& label)
{
    const std::string t = narrow(text);
    const size_t at = t.find(label);
    // A missing label gives a text that equals no expected line, so the comparison fails visibly.
    if (at == std::string::npos)
        return "<none>";
    // The line feed is included. If there is none, the length becomes very large and substr stops
    // at the end of the text.
    return t.substr(at, t.find('\n', at) - at + 1);
}

}  // namespace

TEST(netcfg_combine, follows_its_table)
{
    // The row is the result so far, the column the new one. Zero changes nothing, 3 beats every
    // other result, and 1 beats 2 and 4: a success needing a reboot (2) followed by an error (1)
    // gives 1. Between 2 and 4, 4 wins.
    const uint32_t table[5][5] = {
        {0, 1, 2, 3, 4}, {1, 1, 1, 3, 1}, {2, 1, 2, 3, 4}, {3, 3, 3, 3, 3}, {4, 1, 4, 3, 4}};
    for (uint32_t o = 0; o < 5; ++o)
        for (uint32_t n = 0; n < 5; ++n)
            EXPECT_EQ(velkond::netcfg_combine(o, n), table[o][n]) << o << " " << n;
    // Outside the table the new result is returned as it is: 5 and 1 give 1, and 3 and 7 give 7,
    // although 3 wins against everything inside the table.
    EXPECT_EQ(velkond::netcfg_combine(5, 1), 1u);
    EXPECT_EQ(velkond::netcfg_combine(3, 7), 7u);
}

TEST_F(install_fixture, setupapi_logs_copy_what_was_added_after_the_first_mark)
{
    const fs::path inf = root.path() / "c/Windows/inf";
    write(inf / "SetupApi.App.log", "old app line\n");
    write(inf / "SetupApi.Dev.log", "old dev line\n");
    velkond::setupapi_log_list logs;
    // Two logs exist now and are marked at their ends; the Setup log does not exist, so its mark
    // is -1.
    velkond::setupapi_logs_mark(logs);
    // The file is written again with the same first 13 bytes, so the mark at 13 now points to the
    // start of the new line.
    write(inf / "SetupApi.App.log", "old app line\nnew app line\n");
    velkond::setupapi_logs_mark(logs);   // the first mark stands
    // A log that appears after the mark is copied from its beginning.
    write(inf / "SetupApi.Setup.log", "first\nsecond\n");
    velkond::setupapi_logs_dump(logs);
    // The Dev log did not grow, so it gets no block at all, not even an empty one.
    EXPECT_EQ(traced(), "--- +C:\\Windows\\inf\\SetupApi.App.log: ---\nnew app line\n"
                        "--- -C:\\Windows\\inf\\SetupApi.App.log: ---\n"
                        "--- +C:\\Windows\\inf\\SetupApi.Setup.log: ---\nfirst\nsecond\n"
                        "--- -C:\\Windows\\inf\\SetupApi.Setup.log: ---\n");
    // The dump empties the list, so the destructor has nothing left to copy a second time.
    EXPECT_TRUE(logs.tails.empty());
}

TEST(driver_store_dump, prints_every_member)
{
    velkond::driver_store_entry e;
    e.inf_name = u"oem3.inf";
    e.orig_inf_name = u"varo6.inf";
    e.signer_score = 0x12345678;
    // Holds four 16-bit fields, highest first: 0005, 0002, 0003 and 0004 print as 5.2.3.4.
    e.driver_version = 0x0005000200030004ull;
    e.class_guid = com::guid_devclass_netservice;
    e.inf_sections_ext = {u"a", u"b"};
    // Printed as four hexadecimal digits, 001f, while the 17 below is printed in decimal.
    e.word_p10 = 0x1f;
    e.dword_p17 = 17;
    const std::u16string text = velkond::driver_store_dump(e);
    struct row {
        const char *label, *line;
    };
    // The colon is part of each label, so "Inf Sections:" does not find the "Inf Sections Ext:"
    // line. Fields left unset still print their line, with zeros or nothing after the label.
    const row rows[] = {{"Inf Name:", "Inf Name: oem3.inf\n"},
                        {"  Signer Score:", "  Signer Score: UNKNOWN (0x12345678)\n"},
                        {"  Driver Version:", "  Driver Version: 5.2.3.4\n"},
                        {"  Class Guid:", "  Class Guid: 4d36e974-e325-11ce-bfc1-08002be10318\n"},
                        {"  Inf Sections:", "  Inf Sections: \n"},
                        {"  Inf Sections Ext:", "  Inf Sections Ext: a, b\n"},
                        {"  Binary values:", "  Binary values: 0 0 001f 0000 17 0 0 \n"}};
    for (const row& r : rows)
        EXPECT_EQ(line_of(text, r.label), r.line);
    struct score {
        uint32_t value;
        const char16_t* text;
    };
    // A score without a name prints its value in eight digits; 0xFF000000 is the exception that
    // prints UNKNOWN alone.
    const score scores[] = {{0x0D000005, u"WHQL"}, {0x80000000, u"UNSIGNED"}, {0xFF000000, u"UNKNOWN"},
                            {0x1, u"UNKNOWN (0x00000001)"}};
    for (const score& s : scores)
        EXPECT_EQ(velkond::signer_score_text(s.value), s.text);
}

TEST_F(install_fixture, the_store_clean_up_removes_only_the_systems_own_packages)
{
    put_package(false, false);
    // Publish the package three times under different texts: oem0..oem2.
    const char* variants[] = {"", "; second\r\n", "; third\r\n"};
    for (const char* v : variants) {
        // The added lines are INF comments: the bytes differ, the meaning does not.
        write(install_dir / "varo6.inf", read(fs::path(PACKAGE_DIR) / "varo6.inf") + v);
        std::u16string published;
        ASSERT_TRUE(velkond::driver_store_add(install_win + u"varo6.inf", published));
    }
    // Read once before the loop, so removing the first package does not shift the entries of the
    // others.
    std::vector<velkond::driver_store_entry> entries = velkond::driver_store_entries();
    ASSERT_EQ(entries.size(), 3u);
    struct row {
        const char16_t *provider, *orig;
        bool removed;
    };
    // Provider and original name must both match, in any case. The second row fails on the name,
    // the third on the provider, and both packages stay.
    const row rows[] = {{u"TUMO", u"VARO6.INF", true}, {u"tumo", u"varo6_old.inf", false},
                        {u"Other", u"varo6.inf", false}};
    for (size_t i = 0; i < 3; ++i) {
        velkond::driver_store_entry e = entries[i];
        // Only this copy of the record is changed; the package in the store keeps its real names.
        e.provider_name = rows[i].provider;
        e.orig_inf_name = rows[i].orig;
        trace.clear();
        velkond::driver_store_cleanup_copy(u"C:\\Windows\\inf\\", install_win, e);
        EXPECT_EQ(count(traced(), "driver store: removing"), rows[i].removed ? 1u : 0u) << i;
        EXPECT_EQ(fs::exists(root.path() / "c/Windows/inf" / narrow(e.inf_name)), !rows[i].removed) << i;
    }
    // A package whose published file went missing gets it back first, so that it can be removed.
    velkond::driver_store_entry e = velkond::driver_store_entries().at(0);
    // Two packages are left, and this entry still has its real provider and name, so it qualifies
    // for removal.
    fs::remove(root.path() / "c/Windows/inf" / narrow(e.inf_name));
    trace.clear();
    velkond::driver_store_cleanup_copy(u"C:\\Windows\\inf\\", install_win, e);
    // The missing file is restored from the install folder under its published name, and the
    // deletion that follows succeeds.
    EXPECT_EQ(count(traced(), "Copying C:\\Program Files\\Korvalune\\varo6.inf to C:\\Windows\\inf\\" +
                                  narrow(e.inf_name) + "\n"), 1u) << traced();
    EXPECT_EQ(count(traced(), "successfully deleted"), 1u);
    // A published name from the store that leads elsewhere is not joined to the folder.
    e.inf_name = u"..\\..\\evil.inf";
    trace.clear();
    velkond::driver_store_cleanup_copy(u"C:\\Windows\\inf\\", install_win, e);
    EXPECT_EQ(count(traced(), "Copying"), 0u);
}

TEST_F(install_fixture, a_property_larger_than_the_first_buffer_is_read_whole)
{
    // 3000 characters and the terminator take 6002 bytes.
    const std::u16string provider(3000, u'p');
    std::string bytes;
    // Low byte first, the UTF-16 layout in which the store holds strings.
    for (char16_t c : provider + u'\0')
        bytes += {char(c & 0xFF), char(c >> 8)};
    // The explicit length of 4 is needed because the text contains zeros: it is "o" and its
    // terminator in UTF-16. As the checks below show, property 2 becomes the INF name and property
    // 12 the provider.
    ASSERT_TRUE(win::driver_store_put_package(u"big_1", {{2, win::devprop_type_string, std::string("o\0\0\0", 4)},
                                                         {12, win::devprop_type_string, bytes}}));
    const std::vector<velkond::driver_store_entry> entries = velkond::driver_store_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].provider_name, provider);
    EXPECT_EQ(entries[0].inf_name, u"o");
}

TEST_F(install_fixture, the_inf_directory_is_the_first_folder_of_the_search_path_inside_the_machine)
{
    struct row {
        const char16_t* device_path;
        const char16_t* dir;
        bool complaint;
    };
    // Only the first folder of the list counts, with variables expanded and outer blanks cut. A
    // blank value, a network path, a path that climbs out of the drive and a relative path all
    // fall back to the Windows folder, with the same complaint.
    const row rows[] = {{u"%SystemRoot%\\inf;C:\\x", u"C:\\Windows\\inf\\", false},
                        {u"  C:\\Drivers\\inf  ", u"C:\\Drivers\\inf\\", false},
                        {u"   ", u"C:\\Windows\\inf\\", true},
                        {u"\\\\server\\share\\inf", u"C:\\Windows\\inf\\", true},
                        {u"C:\\..\\..\\etc", u"C:\\Windows\\inf\\", true},
                        {u"inf", u"C:\\Windows\\inf\\", true}};
    for (const row& r : rows) {
        set_string(current_version, u"DevicePath", r.device_path);
        // Keeps a complaint of the row before from counting for this one.
        errors.clear();
        // With true the call answers from the value just written, not from an earlier result.
        EXPECT_EQ(velkond::get_device_path(true), r.dir) << narrow(r.device_path);
        EXPECT_EQ(traced().find("DevicePath empty in registry") != std::string::npos, r.complaint)
            << narrow(r.device_path);
    }
    set_string(current_version, u"DevicePath", u"%SystemRoot%\\inf");
    EXPECT_EQ(velkond::get_device_path(true), u"C:\\Windows\\inf\\");
}

TEST_F(install_fixture, the_inf_folder_loses_empty_and_matching_oem_files)
{
    set_string(current_version, u"DevicePath", u"%SystemRoot%\\inf");
    // Called for its effect: the clean-up steps below take no folder of their own.
    velkond::get_device_path(true);
    const fs::path inf = root.path() / "c/Windows/inf";
    // Zero bytes is what condemns this file; its INF neighbour has content and stays.
    write(inf / "OEM7.PNF", "");
    write(inf / "OEM7.INF", "[Version]\n");
    velkond::delete_empty_inf_files();
    EXPECT_FALSE(fs::exists(inf / "OEM7.PNF"));
    EXPECT_TRUE(fs::exists(inf / "OEM7.INF"));

    struct row {
        const char *name, *text;
        bool stays;
    };
    // An oem file goes only if it contains both words, in any case and on any lines: oem3.inf has
    // one of them and stays. other.inf has both but lacks the oem name. net.pnf goes without
    // matching either word.
    const row rows[] = {{"oem1.inf", "Provider = \"Tumo Software\"\r\n; later\r\nkorvalune\r\n", false},
                        {"oem2.inf", "KORVALUNE by TUMO SOFTWARE\r\n", false},
                        {"oem3.inf", "korvalune only\r\n", true},
                        {"other.inf", "tumo software korvalune\r\n", true},
                        {"net.pnf", "x", false}};
    for (const row& r : rows)
        write(inf / r.name, r.text);
    velkond::oem_inf_cleanup({u"tumo software", u"korvalune"});
    for (const row& r : rows)
        EXPECT_EQ(fs::exists(inf / r.name), r.stays) << r.name;
}

TEST_F(install_fixture, inf_files_of_a_component_go_with_their_companions)
{
    put_package(false, false);
    std::u16string published;
    ASSERT_TRUE(velkond::driver_store_add(install_win + u"varo6.inf", published));
    const fs::path inf = root.path() / "c/Windows/inf";
    write(inf / "oem0.pnf", "x");
    velkond::remove_inf_files(u"unknown_id");
    // Comparing the whole trace shows that the unknown name removed nothing: the only line comes
    // from adding the package.
    EXPECT_EQ(traced(), "Driver C:\\Program Files\\Korvalune\\varo6.inf successfully added as oem0.inf.\n");
    // The name is matched regardless of case.
    velkond::remove_inf_files(u"KORVALUNE");
    EXPECT_FALSE(fs::exists(inf / "oem0.inf"));
    EXPECT_FALSE(fs::exists(inf / "oem0.pnf"));
    // One line each for the .inf and the .pnf that shares its name.
    EXPECT_EQ(count(traced(), "Removing C:\\Windows\\inf\\oem0."), 2u);
}

TEST_F(install_fixture, the_wmi_class_has_its_73_properties_in_order)
{
    velkond::unregister_wmi_class();   // nothing registered: nothing happens
    // The counter belongs to the process, not to this test, so only the difference is checked.
    const uint32_t calls = com::mof_compiler_calls();
    velkond::register_wmi_class();
    EXPECT_EQ(com::mof_compiler_calls(), calls + 1);
    const std::string mof = com::mof_compiler_last_buffer();
    const size_t start = mof.find("[Dynamic,Provider(\"korvalune_provider\")]\nclass korvalune_perf_data {\n");
    ASSERT_NE(start, std::string::npos) << mof;
    std::vector<std::string> props;
    // Moves to the first line after the opening brace.
    size_t at = mof.find('\n', mof.find('{', start)) + 1;
    // Collects one property per line until the closing "};"; the end of the text stops the loop as
    // well.
    for (size_t end; (end = mof.find('\n', at)) != std::string::npos && mof.compare(at, 2, "};") != 0; at = end + 1)
        props.push_back(mof.substr(at, end - at));
    // Asserted because the fixed positions below would otherwise read past the vector.
    ASSERT_EQ(props.size(), 73u);
    EXPECT_EQ(props[0], "   string port_name;");
    EXPECT_EQ(props[1], "[key]   uint32 port_num;");
    EXPECT_EQ(props[14], "   uint64 rx_cnt;");
    // Slot 1 stands at 46 and slot 10 at 64, nine slots and 18 places later, which fits two
    // properties a slot. A property inserted earlier would shift these positions.
    EXPECT_EQ(props[46], "   string slot1_name;");
    EXPECT_EQ(props[64], "   string slot10_name;");
    EXPECT_EQ(props[72], "   string router_ip_v6;");
    EXPECT_NE(mof.find("Name = \"korvalune_provider\";"), std::string::npos);
    EXPECT_NE(mof.find("instance of __Namespace {\n   Name = \"tumo\";"), std::string::npos);
}

TEST_F(install_fixture, service_steps_on_missing_and_stubborn_services)
{
    uint32_t step = 0, error = 0;
    // With false and a service that does not exist the call succeeds, and nothing is stopped.
    EXPECT_TRUE(velkond::install_service(u"KorvaluneS", nullptr, nullptr, u"", 0, false, &step, &error));
    EXPECT_EQ(traced().find("stopping service"), std::string::npos);
    // A service whose program never starts: twenty tries, a second apart.
    win::sc_handle m = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    win::sc_handle s = win::create_service_w(m, u"KorvaluneS", u"x", win::service_all_access,
                                             win::service_win32_own_process, win::service_demand_start,
                                             win::service_error_normal, u"C:\\missing.exe");
    win::close_service_handle(s);
    win::close_service_handle(m);
    trace.clear();
    // The tries take about twenty seconds of the fake clock, which the fixture's thread passes in
    // roughly a tenth of a real second.
    EXPECT_FALSE(velkond::start_service_with_fallback(u"KorvaluneS"));
    EXPECT_EQ(count(traced(), "(trying manual start)\n"), 20u);
    EXPECT_TRUE(velkond::stop_service_with_fallback(u"KorvaluneS")) << "a stopped service is stopped";
    uint32_t state = 0, exit_code = 0;
    // The failed start left the service registered, so the query succeeds and reports it stopped.
    EXPECT_TRUE(velkond::query_service_status(u"KorvaluneS", state, exit_code));
    EXPECT_EQ(state, win::service_stopped);
    // A service that does not exist is a failed query, not a state.
    EXPECT_FALSE(velkond::query_service_status(u"NoSuchService", state, exit_code));
}

}  // namespace install_test
