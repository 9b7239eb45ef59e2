// entry_objects_test.cpp: the network adapter and dial-up entry objects that
// the configuration object hands out, over global.ini and data.ini fixtures,
// a dial-up phone book of the test and a control device that counts the
// driver's text commands and "set_bind_event" signals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "demon/automation/entry_objects.h"
#include "demon/automation/tests/automation_fixture.h"
#include "installer/tasks/tests/dialup_book.h"

namespace {

using automation_test::call_result;

struct entries : automation_test::automation {
    // Filled by the device callback and read by the test, so both sides take the lock.
    std::vector<std::string> signals;
    size_t commands_seen = 0;   // commands of earlier cases

    entries()
    {
        // Records the text of each tray call that is long enough to be a whole block. The size is
        // tested before the text is read, and strnlen ends a text without a zero after 68
        // characters.
        device.on_request = [this](uint32_t code, std::span<const uint8_t> in) {
            std::lock_guard<std::mutex> g(lock);
            if (code == cl::ku_call_code_tray && in.size() >= sizeof(cl::ku_block))
                signals.emplace_back(reinterpret_cast<const char*>(in.data() + 4),
                                     strnlen(reinterpret_cast<const char*>(in.data() + 4), 68));
            return drvcall_test::answer{};
        };
    }
    // Counts since signals was last cleared. The adapter test clears it for each case, the dial-up
    // tests let it add up.
    size_t bind_events()
    {
        std::lock_guard<std::mutex> g(lock);
        return size_t(std::count(signals.begin(), signals.end(), "set_bind_event"));
    }
    void files(const std::string& global_ini, const std::string& data_ini)
    {
        tray_test::write_file(data_file(u"global.ini"), global_ini);
        tray_test::write_file(data_file(u"data.ini"), data_ini);
        // The program keeps global.ini in memory, so a file written behind its back has to be
        // loaded before an object is asked for.
        demon::tray().global_ini.reload_locked();
    }
    // A numeric get's VT_I4, or -999 when it failed.
    int32_t number_of(com::idispatch* d, const std::u16string& name, std::vector<com::variant> args)
    {
        // A failed call is reported here and the test goes on. The -999 then makes the caller's
        // comparison fail too, instead of comparing a value that was not set.
        call_result r = call(name, com::dispatch_propertyget, std::move(args), d);
        EXPECT_EQ(r.h, com::s_ok) << std::string(name.begin(), name.end());
        EXPECT_EQ(r.value.vt, com::vt_i4);
        return com::succeeded(r.h) ? r.value.l_val : -999;
    }
    std::u16string text_of(com::idispatch* d, const std::u16string& name, std::vector<com::variant> args)
    {
        call_result r = call(name, com::dispatch_propertyget, std::move(args), d);
        EXPECT_EQ(r.h, com::s_ok) << std::string(name.begin(), name.end());
        return r.text();
    }
    // Hands back the result unchecked, because the cases expect refusals as well as successes. The
    // new value is the last argument, after the index and, for prop, the key.
    com::hresult put_on(com::idispatch* d, const std::u16string& name, std::vector<com::variant> args)
    {
        return call(name, com::dispatch_propertyput, std::move(args), d).h;
    }
    // The text commands since the case began.
    std::vector<std::u16string> case_commands()
    {
        std::vector<std::u16string> all = commands();
        // With 3 commands seen and 5 recorded this gives the last 2. The min keeps the start
        // inside the vector, so a shorter list gives an empty result and not an iterator past the
        // end.
        return std::vector<std::u16string>(all.begin() + std::ptrdiff_t(std::min(commands_seen, all.size())), all.end());
    }
    // Both files are read from disk on each call, so a check right after a put proves that the
    // value was written at once.
    std::string global_ini() { return tray_test::read_file(data_file(u"global.ini")); }
    std::string data_ini() { return tray_test::read_file(data_file(u"data.ini")); }
    bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

struct netcard_case {
    const char* what;
    std::string global_ini, data_ini;
    int32_t test_mode;
    // Returns nothing, so an ASSERT in a check leaves only that check, and the loop still releases
    // the object.
    std::function<void(entries&, com::idispatch*)> check;
};

TEST_F(entries, network_adapters_over_global_ini_and_data_ini)
{
    // The entries with 4 and 6 are hidden, so the list has three: 0 is "LAN adapter", 1 is "Plain
    // adapter" and 2 is "Third". The text after "$#" in a key is the router information and is not
    // part of the name.
    const std::string lan = "[LAN_connections]\n"
                            "LAN adapter $#MAC 00-11-22-33-44-55, IP 10.0.0.1=2\n"
                            "gone=4\n"
                            "Plain adapter=1\n"
                            "also gone $#MAC 66-77-88-99-AA-BB, IP 10.0.0.9=6\n"
                            "Third=0\n";
    // Settings are kept by the MAC of the router. Adapters without router information share the
    // section of zeros, here "Plain adapter" and "Third".
    const std::string data = "[Router-00-11-22-33-44-55]\nMedium=3\nBudget=17\nx=9\n"
                             "[Router-00-00-00-00-00-00]\nBudget=5\n";
    const netcard_case cases[] = {
        {"a key with and without router information; hidden entries move their neighbours up", lan, data, 0,
         [](entries& t, com::idispatch* d) {
             EXPECT_EQ(t.number_of(d, u"length", {}), 3);
             EXPECT_EQ(t.text_of(d, u"name", {number(0)}), u"LAN adapter");
             EXPECT_EQ(t.text_of(d, u"router_info", {number(0)}), u"MAC 00-11-22-33-44-55, IP 10.0.0.1");
             EXPECT_EQ(t.number_of(d, u"status", {number(0)}), 2);
             EXPECT_EQ(t.number_of(d, u"medium", {number(0)}), 3);
             EXPECT_EQ(t.number_of(d, u"budget", {number(0)}), 17);
             EXPECT_EQ(t.number_of(d, u"prop", {number(0), text(u"x")}), 9);
             EXPECT_EQ(t.text_of(d, u"name", {number(1)}), u"Plain adapter");
             EXPECT_EQ(t.text_of(d, u"router_info", {number(1)}), u"");
             EXPECT_EQ(t.number_of(d, u"status", {number(1)}), 1);
             EXPECT_EQ(t.number_of(d, u"budget", {number(1)}), 5);   // the section of no MAC
             // The section of zeros has no Medium, and a missing one reads as 0.
             EXPECT_EQ(t.number_of(d, u"medium", {number(1)}), 0);
             EXPECT_EQ(t.text_of(d, u"name", {number(2)}), u"Third");
             EXPECT_EQ(demon::kez_netcard_entry::data_section(u"MAC 00-11-22-33-44-55, IP 10.0.0.1"),
                       u"Router-00-11-22-33-44-55");
             EXPECT_EQ(demon::kez_netcard_entry::data_section(u""), u"Router-00-00-00-00-00-00");
             // Too short to hold a whole address, so it falls back to the section of zeros as an
             // empty text does.
             EXPECT_EQ(demon::kez_netcard_entry::data_section(u"MAC 11"), u"Router-00-00-00-00-00-00");
         }},
        {"status put -1 writes the unsigned value at once and signals the binding event", lan, data, 0,
         [](entries& t, com::idispatch* d) {
             // This case puts without asking for length first, so the adapter list needs no such
             // call, unlike the dial-up list below.
             ASSERT_EQ(t.put_on(d, u"status", {number(0), number(-1)}), com::s_ok);
             // The file holds the same 32 bits read as unsigned: -1 becomes 2^32 - 1 = 4294967295,
             // and the next get turns it back into -1.
             EXPECT_TRUE(t.holds(t.global_ini(), "LAN adapter $#MAC 00-11-22-33-44-55, IP 10.0.0.1=4294967295"))
                 << t.global_ini();
             EXPECT_EQ(t.number_of(d, u"status", {number(0)}), -1);
             EXPECT_EQ(t.bind_events(), 1u);
             // Index 2 must reach "Third", the fifth key of the file, because the two hidden
             // entries are not counted. A number given as text is converted.
             ASSERT_EQ(t.put_on(d, u"status", {number(2), text(u"1")}), com::s_ok);
             EXPECT_TRUE(t.holds(t.global_ini(), "Third=1")) << t.global_ini();
             EXPECT_EQ(t.bind_events(), 2u);
             // The binding event is a signal of its own and does not show up among the text
             // commands.
             EXPECT_TRUE(t.case_commands().empty());
         }},
        {"medium, budget and prop puts write data.ini at once and send their commands", lan, data, 0,
         [](entries& t, com::idispatch* d) {
             ASSERT_EQ(t.put_on(d, u"medium", {number(0), number(4)}), com::s_ok);
             EXPECT_TRUE(t.holds(t.data_ini(), "Medium=4")) << t.data_ini();
             ASSERT_EQ(t.put_on(d, u"budget", {number(1), text(u"-3")}), com::s_ok);
             // Index 1 has no router information, so the 5 in the section of zeros is replaced.
             // The file is written back with CR LF line ends.
             EXPECT_TRUE(t.holds(t.data_ini(), "[Router-00-00-00-00-00-00]\r\nBudget=-3")) << t.data_ini();
             ASSERT_EQ(t.put_on(d, u"prop", {number(2), text(u"reg_id"), number(12)}), com::s_ok);
             EXPECT_TRUE(t.holds(t.data_ini(), "reg_id=12")) << t.data_ini();
             // One command for each put, in the order of the puts. Any put of a prop is told as a
             // settings change, whatever its key.
             EXPECT_EQ(t.case_commands(),
                       (std::vector<std::u16string>{u"@medium_changed", u"@budget_changed", u"@settings_changed"}));
             EXPECT_EQ(t.bind_events(), 0u);
         }},
        {"prop answers its default from [param], else 1", lan + "[param]\ny_default=7\n", "", 0,
         [](entries& t, com::idispatch* d) {
             EXPECT_EQ(t.number_of(d, u"prop", {number(0), text(u"x")}), 1);
             // data.ini is empty here, so the key with "_default" added is looked up in [param] of
             // global.ini. There is a y_default but no x_default, hence 7 here and 1 above.
             EXPECT_EQ(t.number_of(d, u"prop", {number(0), text(u"y")}), 7);
         }},
        {"an index outside the list and a value that is no number are refused", lan, data, 0,
         [](entries& t, com::idispatch* d) {
             const std::string before = t.global_ini(), data_before = t.data_ini();
             // The nearest indexes outside the valid range of 0 to 2.
             for (int32_t index : {-1, 3}) {
                 for (const char16_t* name : {u"name", u"status", u"medium", u"budget", u"router_info"})
                     EXPECT_EQ(t.call(name, com::dispatch_propertyget, {number(index)}, d).h, com::e_invalidarg);
                 // Called apart from the others because prop takes a key after the index.
                 EXPECT_EQ(t.call(u"prop", com::dispatch_propertyget, {number(index), text(u"x")}, d).h,
                           com::e_invalidarg);
                 for (const char16_t* name : {u"status", u"medium", u"budget"})
                     EXPECT_EQ(t.put_on(d, name, {number(index), number(1)}), com::e_invalidarg);
             }
             // The index is good here, so the refusal can come only from the value.
             for (const char16_t* name : {u"status", u"medium", u"budget"})
                 EXPECT_EQ(t.put_on(d, name, {number(0), text(u"abc")}), com::e_invalidarg);
             EXPECT_EQ(t.put_on(d, u"prop", {number(0), text(u"x"), text(u"abc")}), com::e_invalidarg);
             // A refused put must leave no trace at all: both files unchanged, no command and no
             // signal.
             EXPECT_EQ(t.global_ini(), before);
             EXPECT_EQ(t.data_ini(), data_before);
             EXPECT_TRUE(t.case_commands().empty());
             EXPECT_EQ(t.bind_events(), 0u);
         }},
        {"a prop whose name the ini file would not read back is refused and not told", lan, data, 0,
         [](entries& t, com::idispatch* d) {
             const std::string data_before = t.data_ini();
             // Each name would break the line it is written to. "reg_id=2" with the value 1 would
             // give "reg_id=2=1", which reads back as the key reg_id with the value "2=1"; "[x]"
             // would start a section and ";x" a comment.
             for (const char16_t* name : {u"reg_id=2", u"[x]", u";x", u"", u"a\tb"})
                 EXPECT_EQ(t.put_on(d, u"prop", {number(0), text(name), number(1)}), com::e_invalidarg);
             EXPECT_EQ(t.data_ini(), data_before);
             EXPECT_TRUE(t.case_commands().empty());
         }},
        {"the list is loaded again by length", lan, data, 0,
         [](entries& t, com::idispatch* d) {
             // The file and the program's copy of it change, but the object keeps the list it
             // loaded before.
             tray_test::write_file(t.data_file(u"global.ini"), "[LAN_connections]\nNew=2\n");
             demon::tray().global_ini.reload_locked();
             EXPECT_EQ(t.text_of(d, u"name", {number(2)}), u"Third");   // the earlier load
             // Asking for length replaces the list, so indexes a caller remembers from before may
             // now mean another adapter or none.
             EXPECT_EQ(t.number_of(d, u"length", {}), 1);
             EXPECT_EQ(t.text_of(d, u"name", {number(0)}), u"New");
             EXPECT_EQ(t.call(u"name", com::dispatch_propertyget, {number(1)}, d).h, com::e_invalidarg);
         }},
        {"test mode 5 makes believe and ignores writes", lan, data, 5,
         [](entries& t, com::idispatch* d) {
             EXPECT_EQ(t.number_of(d, u"length", {}), 1);
             // The index is not held against the length of 1 in this mode. The name is made from
             // whatever index is given.
             EXPECT_EQ(t.text_of(d, u"name", {number(3)}), u"test-network-adapter #3");
             EXPECT_EQ(t.number_of(d, u"status", {number(1)}), 0);
             EXPECT_EQ(t.number_of(d, u"budget", {number(0)}), 2);
             EXPECT_EQ(t.number_of(d, u"medium", {number(4)}), 1);
             EXPECT_EQ(t.number_of(d, u"prop", {number(3), text(u"x")}), 2);
             EXPECT_EQ(t.text_of(d, u"router_info", {number(3)}), u"MAC=42:23:42:23:42:23 IP=123.234.213.154");
             EXPECT_EQ(t.text_of(d, u"router_info", {number(4)}), u"");
             const std::string before = t.global_ini();
             // Index 40 is far outside any list and the put still answers success, without writing
             // or telling anything.
             EXPECT_EQ(t.put_on(d, u"status", {number(40), number(1)}), com::s_ok);
             EXPECT_EQ(t.put_on(d, u"budget", {number(0), number(1)}), com::s_ok);
             // The value is still converted in this mode, so text that is no number is refused as
             // usual.
             EXPECT_EQ(t.put_on(d, u"budget", {number(0), text(u"abc")}), com::e_invalidarg);
             EXPECT_EQ(t.global_ini(), before);
             EXPECT_TRUE(t.case_commands().empty());
             EXPECT_EQ(t.bind_events(), 0u);
         }},
        {"test modes 4 and 6", lan, data, 4,
         [](entries& t, com::idispatch* d) {
             // Empty although global.ini lists three visible adapters.
             EXPECT_EQ(t.number_of(d, u"length", {}), 0);
             ASSERT_EQ(t.put(u"test_mode", {number(6)}), com::s_ok);
             // A second object is fetched after the change of mode. It is released here, because
             // the loop releases only the one it passed in.
             com::idispatch* other = t.handed_out(u"netcard_entry");
             ASSERT_NE(other, nullptr);
             EXPECT_EQ(t.number_of(other, u"length", {}), 12);
             other->release();
         }},
    };
    for (const netcard_case& c : cases) {
        SCOPED_TRACE(c.what);
        files(c.global_ini, c.data_ini);
        {
            // The signals are cleared, while the recorded commands stay and are skipped by their
            // count.
            std::lock_guard<std::mutex> g(lock);
            signals.clear();
        }
        // Taken before the mode is set and the object is made, so a command sent by either of them
        // would count for this case.
        commands_seen = commands().size();
        // Set for every case, 0 included, since the case before may have left another mode behind.
        ASSERT_EQ(put(u"test_mode", {number(c.test_mode)}), com::s_ok);
        com::idispatch* d = handed_out(u"netcard_entry");
        ASSERT_NE(d, nullptr);
        c.check(*this, d);
        // A result of 0 shows that the test held the last reference and no call kept one.
        EXPECT_EQ(d->release(), 0u);
    }
}

TEST_F(entries, dial_up_entries_over_the_phone_book)
{
    // The first name has two blanks inside and one at its end, to tell the name as the phone book
    // has it from the form used in the ini files.
    setup_test::dialup_book book({u"Home  line ", u"Work"});
    files("[WAN_connections]\nHome line=2\n", "[WAN-Work]\nBudget=8\nMedium=1\nq=4\n");
    com::idispatch* d = handed_out(u"ras_entry");
    ASSERT_NE(d, nullptr);
    // The list is empty until length.
    EXPECT_EQ(call(u"status", com::dispatch_propertyget, {number(0)}, d).h, com::e_invalidarg);
    // Loads the list from the phone book. The calls by index below depend on it.
    EXPECT_EQ(number_of(d, u"length", {}), 2);
    // The name comes back with all its blanks, although the ini files know the entry as "Home
    // line".
    EXPECT_EQ(text_of(d, u"name", {number(0)}), u"Home  line ");
    // Outside the list name answers success with a null string, while the numbers and the puts are
    // refused.
    for (int32_t index : {-1, 2}) {
        call_result r = call(u"name", com::dispatch_propertyget, {number(index)}, d);
        EXPECT_EQ(r.h, com::s_ok);
        EXPECT_EQ(r.value.vt, com::vt_bstr);
        EXPECT_EQ(r.value.bstr_val, nullptr);
        EXPECT_EQ(call(u"budget", com::dispatch_propertyget, {number(index)}, d).h, com::e_invalidarg);
        EXPECT_EQ(put_on(d, u"status", {number(index), number(1)}), com::e_invalidarg);
    }
    EXPECT_EQ(number_of(d, u"status", {number(0)}), 2);
    // "Work" has no key in [WAN_connections], and a missing status reads as 0.
    EXPECT_EQ(number_of(d, u"status", {number(1)}), 0);
    EXPECT_EQ(number_of(d, u"budget", {number(1)}), 8);
    EXPECT_EQ(number_of(d, u"medium", {number(1)}), 1);
    EXPECT_EQ(number_of(d, u"prop", {number(1), text(u"q")}), 4);
    // There is neither a section for this entry nor a default in [param], so prop answers 1.
    EXPECT_EQ(number_of(d, u"prop", {number(0), text(u"q")}), 1);

    // The status is read fresh when global.ini changed on disk.
    tray_test::write_file(data_file(u"global.ini"), "[WAN_connections]\nHome line=1\n");
    // No reload is called here, unlike in files(): the get itself must notice the changed file.
    EXPECT_EQ(number_of(d, u"status", {number(0)}), 1);

    ASSERT_EQ(put_on(d, u"status", {number(1), text(u"2")}), com::s_ok);
    EXPECT_TRUE(holds(global_ini(), "Work=2")) << global_ini();
    EXPECT_EQ(put_on(d, u"status", {number(1), text(u"x")}), com::e_invalidarg);
    ASSERT_EQ(put_on(d, u"medium", {number(0), number(5)}), com::s_ok);
    ASSERT_EQ(put_on(d, u"budget", {number(0), number(6)}), com::s_ok);
    ASSERT_EQ(put_on(d, u"prop", {number(0), text(u"vari_fixed"), number(1)}), com::s_ok);
    // The section is made from the name with its blanks reduced, and the keys follow in the order
    // of the puts.
    EXPECT_TRUE(holds(data_ini(), "[WAN-Home line]\r\nMedium=5\r\nBudget=6\r\nvari_fixed=1")) << data_ini();
    // The whole list can be compared because nothing was sent before these puts. The refused
    // status and the accepted one add no command.
    EXPECT_EQ(commands(), (std::vector<std::u16string>{u"medium_changed", u"budget_changed", u"@settings_changed"}));
    // Status changes reach the driver when the object goes.
    EXPECT_EQ(bind_events(), 0u);
    EXPECT_EQ(d->release(), 0u);
    // One signal for the object, sent at its last release and not at the put. The adapters above
    // signal at each status put.
    EXPECT_EQ(bind_events(), 1u);
}

TEST_F(entries, dial_up_test_mode_and_a_release_without_changes)
{
    {
        // Without the dial-up library the list is empty.
        com::idispatch* d = handed_out(u"ras_entry");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(number_of(d, u"length", {}), 0);
        EXPECT_EQ(d->release(), 0u);
        // The signal comes even though nothing was changed through this object. The counts further
        // down rely on that.
        EXPECT_EQ(bind_events(), 1u);
    }
    setup_test::dialup_book book({u"One"});
    // Pairs of test mode and expected length, with one entry in the phone book. Mode 1 gives 0
    // despite that entry, and mode 3 gives 11, more than the book holds.
    const std::pair<int32_t, int32_t> lengths[] = {{1, 0}, {2, 1}, {3, 11}, {4, 1}};
    for (const auto& [mode, length] : lengths) {
        ASSERT_EQ(put(u"test_mode", {number(mode)}), com::s_ok);
        com::idispatch* d = handed_out(u"ras_entry");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(number_of(d, u"length", {}), length) << mode;
        EXPECT_EQ(d->release(), 0u);
    }
    // The loop ended in mode 4, so mode 3 has to be set again before the next object is fetched.
    ASSERT_EQ(put(u"test_mode", {number(3)}), com::s_ok);
    com::idispatch* d = handed_out(u"ras_entry");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(number_of(d, u"status", {number(5)}), 2);
    EXPECT_EQ(number_of(d, u"budget", {number(7)}), 2);
    EXPECT_EQ(number_of(d, u"medium", {number(3)}), 3);
    EXPECT_EQ(number_of(d, u"prop", {number(3), text(u"x")}), 2);
    // Index 20 is beyond the length of 11 and still gets a made-up name.
    EXPECT_EQ(text_of(d, u"name", {number(20)}), u"test-ras-connection #20");
    EXPECT_EQ(put_on(d, u"status", {number(20), number(1)}), com::s_ok);
    EXPECT_EQ(put_on(d, u"budget", {number(0), text(u"abc")}), com::e_invalidarg);
    // data.ini may be missing altogether, so it is read only if it exists. Either way no section
    // of a dial-up entry may have been written.
    EXPECT_FALSE(std::filesystem::exists(data_file(u"data.ini")) && holds(data_ini(), "WAN-"));
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(d->release(), 0u);
    // One signal for each object released in this test: 1 without the library, 4 in the loop and 1
    // here. The ignored status put adds none.
    EXPECT_EQ(bind_events(), 6u);
}

}  // namespace
