// virtual_wifi_pages_test.cpp: the virtual Wi-Fi's start and stop wizards on
// the headless sheet by script, over a test root with a simulated WLAN
// adapter and connection sharing: the input checks, the sharing warning,
// the started network with its sharing, dial-up, the stop page, and the
// checks before the wizards.
#include "installer/wizard/virtual_wifi_pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/file/folders.h"
#include "common/ini/ini_file.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/tests/dialup_book.h"
#include "installer/tasks/tests/network_adapters.h"
#include "installer/tasks/virtual_wifi_settings.h"
#include "installer/wizard/tests/page_typing.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/message_box_indirect.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/wlan/wlan_service.h"

namespace {

using gui::wizard_action;

// The simulated adapters and the sharing states are both looked up by these ids, so a test can ask
// com::sharing_state for either connection after the wizard has run.
const com::guid lan = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const com::guid wifi = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// The constructor gives each of these strings its own key as text, so an expected page or box text
// names the string that was used. The destructor erases by the same list, so a key added here is
// cleaned up as well.
constexpr const char* keys[] = {
    "virtual_wifi_wizard_name", "virtual_wifi_header", "virtual_wifi_subheader", "virtual_wifi_info", "help",
    "virtual_wifi_ssid", "virtual_wifi_default_ssid", "pwd_password", "virtual_wifi_autostart",
    "virtual_wifi_invalid_ssid_length", "virtual_wifi_invalid_password_length", "virtual_wifi_error_start",
    "virtual_wifi_error_enable_ics", "virtual_wifi_ok", "virtual_wifi_dialup_ics", "dialup_connection",
    "virtual_wifi_stop_header", "virtual_wifi_query_stop", "virtual_wifi_deactivate_autostart", "virtual_wifi_stopped",
    "virtual_wifi_error_stop", "virtual_wifi_error_not_present", "virtual_wifi_ics_not_available",
    "virtual_wifi_error_get_cons", "virtual_wifi_doc_url", "product"};

using page_typing::type_text;

// A step that changes nothing, so that the transcript shows the page.
wizard_action look() { return wizard_action::press(gui::id_back); }

// Builds a machine with one WLAN interface, two adapters and Wi-Fi already shared, then lets run()
// play a scripted wizard on it. A test passes the actions and the message box answers to run(),
// then checks three things: the snapshots and boxes in transcript, the stored values through the
// small readers, and the simulated sharing and WLAN state. The settings, strings and tracer
// changed here outlive a test, so the destructor puts them back.
class virtual_wifi_pages : public ::testing::Test {
protected:
    virtual_wifi_pages()
    {
        // Copied before the product names are overwritten; the destructor writes this copy back
        // for the tests that follow.
        saved = setup::settings();
        setup::settings().registry_product = u"Korvalune";
        setup::settings().product = u"Korvalune";
        for (const char* key : keys) cl::ml.strings[std::u16string(key, key + std::strlen(key))].text = to16(key);
        // Set apart from the keys because it needs its two places: the connection shared now fills
        // the first and the chosen one the second, as in "warning Wi-Fi then Ethernet".
        cl::ml.strings[u"virtual_wifi_ics_warning"].text = u"warning %? then %?";
        // Messages traced from here on are gathered in trace, where tests look for what leaves no
        // mark on a page, such as an opened link.
        cl::tracer_add(&cl::msg_tracer, &sink);
        wlan::reset_service();
        wlan::add_wlanapi_library();
        // The one interface is what lets virtual_wifi_precheck succeed; the last test empties this
        // list to see it fail.
        wlan::with_service([](wlan::service_state& s) {
            wlan::sim_interface i;
            i.info.state = 1;
            s.interfaces.push_back(i);
        });
        setup_test::add_adapter(u"0000", lan, u"Ethernet");
        setup_test::add_adapter(u"0001", wifi, u"Wi-Fi");
        // With Wi-Fi shared publicly, the start page proposes it, and choosing another connection
        // raises the warning. A test that wants neither sets the state back to -1.
        com::set_sharing_state(wifi, com::icssharingtype_public);
        data = std::make_unique<setup::wizard_data>();
        cl::winreg_key key;
        // The key exists but holds no values, so "(missing)" from stored_ssid means that no name
        // was written, not that the key was absent.
        EXPECT_TRUE(cl::winreg_create(key, setup::virtual_wifi_key, nullptr, win::reg_option_non_volatile,
                                      win::key_all_access));
        // The local web server's port: nothing listens there.
        cl::ini_file ini;
        ini.file_name = cl::program_data_dir(u"Korvalune") + u"global.ini";
        EXPECT_TRUE(ini.put_string(u"All", u"server_port", u"1", false));
        // The sharing passes wait 5 s on the fake clock: it moves on its own
        // while the test runs (bounded by a minute of real time).
        mover = std::thread([this] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!stop_mover && std::chrono::steady_clock::now() < give_up) {
                // A step is 100 ms of fake time for at least 200 microseconds of real time, so a 5
                // s wait takes 50 steps, or about 10 ms of real sleep.
                clock.advance_ms(100);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~virtual_wifi_pages() override
    {
        // The flag has to be set before the join, or the join would last until the thread's minute
        // is over. The join itself must come before the members go: the thread uses clock, and
        // destroying a joinable std::thread ends the process.
        stop_mover = true;
        mover.join();
        wlan::remove_wlanapi_library();
        wlan::reset_service();
        // The sink is a member and dies after this body, so the tracer must let go of its address
        // here.
        cl::tracer_remove(&cl::msg_tracer, &sink);
        for (const char* key : keys) cl::ml.strings.erase(to16(key));
        cl::ml.strings.erase(u"virtual_wifi_ics_warning");
        setup::settings() = saved;
    }
    // Widens char by char, which is right for the ASCII keys used here but would not decode UTF-8.
    static std::u16string to16(const char* key) { return std::u16string(key, key + std::strlen(key)); }
    // Builds the wizard of the type after its checks and runs the script.
    int run(int type, std::vector<wizard_action> script, std::vector<int32_t> answers = {})
    {
        data->type = type;
        data->wizard = &wizard;
        // Type 10 is the start wizard and 11 the stop wizard. The start checks also fill the list
        // of connections in data, so they come before the pages are set up.
        if (type == 10) EXPECT_TRUE(setup::virtual_wifi_start_checks(*data));
        if (type == 10)
            setup::setup_virtual_wifi_wizard(wizard, *data, page_template);
        else
            setup::setup_virtual_wifi_stop_wizard(wizard, *data, page_template);
        // The script and the answers must be in place before run(), which returns when the wizard
        // has ended. The answers go to the message boxes in the order they appear.
        gui::wizard_driver_start(std::move(script), std::move(answers));
        // The tests get 1 when Finish completes the wizard and 0 when it ends by Cancel.
        const int result = wizard.run();
        transcript = gui::wizard_driver_finish();
        // Checked here so that every scripted test fails if the driver had to give up waiting.
        EXPECT_FALSE(transcript.wait_failed);
        return result;
    }
    // Gives "(missing)" when the key or the value is absent, which a test can tell from a stored
    // empty name.
    std::string stored_ssid()
    {
        cl::winreg_key key;
        std::string out;
        if (cl::winreg_open(key, setup::virtual_wifi_key, nullptr, win::key_read) &&
            cl::winreg_query_narrow_string(key, u"Virtual Wi-Fi SSID", out))
            return out;
        return "(missing)";
    }
    // The 9 is neither off (0) nor on (1), so a value that was never written cannot pass for
    // either.
    uint32_t stored_autostart()
    {
        cl::winreg_key key;
        uint32_t value = 9;
        if (cl::winreg_open(key, setup::virtual_wifi_key, nullptr, win::key_read))
            cl::winreg_query_value(key, u"Virtual Wi-Fi Autostart", &value, sizeof value, win::reg_dword);
        return value;
    }
    // The usage counter starts from 0 when the ini file has no entry, so a test can expect the
    // exact number of counted runs.
    int32_t uses()
    {
        cl::ini_file ini;
        ini.file_name = cl::program_data_dir(u"Korvalune") + u"global.ini";
        return ini.get_int(u"statistics", u"virtual_wifi_use", 0);
    }
    // Empty unless the service is started: a name that is configured but not running does not
    // count.
    std::string hosted_ssid()
    {
        std::string ssid;
        wlan::with_service([&](wlan::service_state& s) { ssid = s.started ? s.ssid : std::string(); });
        return ssid;
    }

    // Declared first, so it is in place before the other members are made and outlasts them when
    // they are destroyed.
    machine::test_root root;
    nt::fake_clock clock;
    // Written by the test's thread and read by the mover, hence atomic.
    std::atomic<bool> stop_mover{false};
    std::thread mover;
    setup::install_settings saved;
    std::string trace;
    // Holds the address of trace, which is therefore declared before it.
    cl::string_trace sink{&trace};
    setup::wizard_sheet wizard{u"Setup", nullptr, nullptr};
    // Made once the WLAN library is there, which its hosted network binds.
    std::unique_ptr<setup::wizard_data> data;
    cl::proppage_template page_template;
    gui::wizard_transcript transcript;
};

// Four wrong inputs must each leave the page up with its own error. A valid one then reaches the
// sharing warning, where the answer No brings the user back to the page.
TEST_F(virtual_wifi_pages, the_name_and_password_lengths_are_checked)
{
    // 3 blanks and 29 letters make 32 characters, the longest name accepted. The leading blanks
    // must neither be refused nor trimmed.
    const std::u16string blank32 = u"   " + std::u16string(29, u'n');
    struct step {
        std::u16string ssid, password, error;
    };
    // The wrong values sit right outside the limits: 33 characters for the name, 7 and 65 for the
    // password, while 8 and 64 are accepted in these tests. The name of four blanks is short
    // enough but refused because it holds nothing else.
    const step steps[] = {
        {std::u16string(33, u's'), u"password", u"virtual_wifi_invalid_ssid_length"},
        {u"    ", u"password", u"virtual_wifi_invalid_ssid_length"},
        {blank32, u"1234567", u"virtual_wifi_invalid_password_length"},
        {blank32, std::u16string(65, u'p'), u"virtual_wifi_invalid_password_length"},
    };
    std::vector<wizard_action> script;
    for (const step& s : steps) {
        script.push_back(type_text(setup::id_vw_ssid, s.ssid));
        script.push_back(type_text(setup::id_vw_password, s.password));
        script.push_back(wizard_action::press(gui::id_finish));
        // A snapshot is taken before an action, so the page as Finish left it is seen only when
        // another action follows.
        script.push_back(look());
    }
    // Valid, then No to the warning about the publicly shared Wi-Fi.
    script.push_back(type_text(setup::id_vw_password, std::u16string(64, u'p')));
    // Wi-Fi is the shared connection, so choosing Ethernet is what makes the next Finish ask.
    script.push_back(wizard_action::choose(setup::id_vw_connection, u"Ethernet"));
    script.push_back(wizard_action::press(gui::id_finish));
    script.push_back(look());
    script.push_back(wizard_action::press(gui::id_cancel));
    EXPECT_EQ(run(10, script, {gui::idno}), 0);
    // A snapshot before each action but the typing ones.
    ASSERT_GE(transcript.steps.size(), 2 * std::size(steps) + 3);
    // Taken before the first Finish, when the first name and password are already typed but not
    // yet checked; that is why the error line must still be hidden.
    const gui::page_snapshot& first = transcript.steps.front();
    EXPECT_EQ(first.header_title, u"virtual_wifi_header");
    EXPECT_TRUE(first.finish);
    EXPECT_FALSE(first.control(setup::id_vw_error_text)->visible);
    EXPECT_EQ(first.control(setup::id_vw_connection)->text, u"Wi-Fi") << "the shared connection is proposed";
    EXPECT_EQ(first.control(setup::id_vw_device)->text, u"Wi-Fi Adapter");
    for (size_t i = 0; i < std::size(steps); ++i) {
        // Typing leaves no snapshot, so a round adds two, one before Finish and one before the
        // look: round 0 has its result at index 1, round 3 at index 7.
        const gui::page_snapshot& s = transcript.steps[2 * i + 1];   // after Finish
        EXPECT_EQ(s.page, 0) << i;
        EXPECT_TRUE(s.control(setup::id_vw_error_text)->visible) << i;
        EXPECT_EQ(s.control(setup::id_vw_error_text)->text, steps[i].error) << i;
    }
    // One box in the whole run: the length errors appear on the page and not in a box.
    ASSERT_EQ(transcript.boxes.size(), 1u);
    EXPECT_EQ(transcript.boxes[0].text, u"warning Wi-Fi then Ethernet");
    EXPECT_EQ(transcript.boxes[0].type, gui::mb_iconwarning | gui::mb_yesno);
    // No: the settings are written and counted, nothing else changes.
    EXPECT_EQ(stored_ssid(), "   " + std::string(29, 'n'));
    // The four refused attempts are not counted, just the one that passed the checks.
    EXPECT_EQ(uses(), 1);
    EXPECT_EQ(hosted_ssid(), "");
    EXPECT_EQ(com::sharing_state(wifi), com::icssharingtype_public);
    EXPECT_EQ(data->current_page, setup::page_virtual_wifi_start);
}

// The full path: the warning is answered Yes, the network starts, the sharing moves from Wi-Fi to
// Ethernet, and the success box ends the wizard with 1.
TEST_F(virtual_wifi_pages, yes_starts_the_network_and_shares_the_chosen_connection)
{
    EXPECT_EQ(run(10,
                  {type_text(setup::id_vw_ssid, u"Home"), type_text(setup::id_vw_password, u"8 chars!"),
                   wizard_action::tick(setup::id_vw_autostart), wizard_action::choose(setup::id_vw_connection, u"Ethernet"),
                   look(), wizard_action::press(gui::id_finish)},
                  {gui::idyes, gui::idok}),
              1);
    ASSERT_GE(transcript.steps.size(), 3u);
    // The snapshots come before the tick, the choice, the look and Finish, so index 2 shows the
    // page after both the tick and the choice.
    EXPECT_TRUE(transcript.steps[2].control(setup::id_vw_autostart)->check);
    // The device line follows the chosen connection; it showed the Wi-Fi adapter while Wi-Fi was
    // proposed.
    EXPECT_EQ(transcript.steps[2].control(setup::id_vw_device)->text, u"Ethernet Adapter");
    ASSERT_EQ(transcript.boxes.size(), 2u);
    EXPECT_EQ(transcript.boxes[0].text, u"warning Wi-Fi then Ethernet");
    EXPECT_EQ(transcript.boxes[1].text, u"virtual_wifi_ok");
    EXPECT_EQ(transcript.boxes[1].type, gui::mb_iconinformation);
    EXPECT_EQ(hosted_ssid(), "Home");
    // The hosted network becomes the private side of the sharing and the chosen connection the
    // public side.
    EXPECT_EQ(com::sharing_state(com::hosted_network_connection_guid), com::icssharingtype_private);
    EXPECT_EQ(com::sharing_state(lan), com::icssharingtype_public);
    // -1 means not shared: the earlier public sharing has to be taken off Wi-Fi when Ethernet gets
    // it.
    EXPECT_EQ(com::sharing_state(wifi), -1);
    EXPECT_EQ(stored_autostart(), 1u);
    EXPECT_EQ(uses(), 1);
}

// "Home" and a password, the Wi-Fi shared as before, Finish, a look at the
// page kept, Cancel.
std::vector<wizard_action> finish_then_cancel()
{
    // Wi-Fi is shared already, so no warning comes up and no answer is needed for it. Snapshots
    // precede the choice, Finish, the look and Cancel, which puts the page after Finish at index
    // 2.
    return {type_text(setup::id_vw_ssid, u"Home"), type_text(setup::id_vw_password, u"password"),
            wizard_action::choose(setup::id_vw_connection, u"Wi-Fi"), wizard_action::press(gui::id_finish), look(),
            wizard_action::press(gui::id_cancel)};
}

// The link leaves the wizard open, so Cancel has to end it. The address is the string's own key,
// which makes the traced line predictable.
TEST_F(virtual_wifi_pages, the_help_link_opens_the_documentation)
{
    EXPECT_EQ(run(10, {wizard_action::click_link(setup::id_vw_info_link), wizard_action::press(gui::id_cancel)}), 0);
    EXPECT_NE(trace.find("open url \"virtual_wifi_doc_url\""), std::string::npos) << trace;
}

TEST_F(virtual_wifi_pages, a_network_that_does_not_start_keeps_the_page)
{
    // Fails the forced start alone, so the calls that lead up to it succeed and the error can come
    // from no other step.
    struct start_fails : wlan::service_faults {
        uint32_t on_call(wlan::call c, wlan::hosted_network_opcode, wlan::reason& r) override
        {
            r = wlan::reason_unspecified;
            return c == wlan::call::force_start ? wlan::error_access_denied : wlan::error_success;
        }
    } faults;
    wlan::set_service_faults(&faults);
    const int result = run(10, finish_then_cancel());
    // Taken out right after the run, before an ASSERT can leave the test, since faults is a local
    // object the service would still point to.
    wlan::set_service_faults(nullptr);
    EXPECT_EQ(result, 0);
    ASSERT_GE(transcript.steps.size(), 3u);
    const std::u16string error = transcript.steps[2].control(setup::id_vw_error_text)->text;
    // rfind from position 0 is a test for the beginning. The system's own reason follows the line
    // break; the next check wants it to be there without fixing its wording.
    EXPECT_EQ(error.rfind(u"virtual_wifi_error_start\n", 0), 0u) << std::string(error.begin(), error.end());
    EXPECT_GT(error.size(), std::u16string(u"virtual_wifi_error_start\n").size());
    EXPECT_TRUE(transcript.boxes.empty()) << "the shared connection stays the chosen one: no warning";
    EXPECT_EQ(com::sharing_state(wifi), com::icssharingtype_public);
}

// Sharing is set up after the network has started, so when it fails the page stays with an error
// while the network keeps running.
TEST_F(virtual_wifi_pages, failed_sharing_keeps_the_page_with_its_error)
{
    struct enable_fails : com::sharing_faults {
        com::hresult on_call(com::sharing_call c, const com::guid&) override
        {
            // Other sharing calls succeed, so the wizard gets as far as enabling before it fails.
            return c == com::sharing_call::enable_sharing ? com::e_fail : com::s_ok;
        }
    } faults;
    com::set_sharing_faults(&faults);
    const int result = run(10, finish_then_cancel());
    com::set_sharing_faults(nullptr);
    EXPECT_EQ(result, 0);
    ASSERT_GE(transcript.steps.size(), 3u);
    EXPECT_EQ(transcript.steps[2].control(setup::id_vw_error_text)->text, u"virtual_wifi_error_enable_ics");
    EXPECT_TRUE(transcript.steps[2].control(setup::id_vw_error_text)->visible);
    EXPECT_EQ(hosted_ssid(), "Home") << "the network runs; sharing failed";
    // 80004005 is e_fail in hexadecimal, the result the fault returned; the line also shows that
    // enabling the private side is what failed.
    EXPECT_NE(trace.find("ICS::ss:pass2 error 80004005 enabling sharing as private"), std::string::npos) << trace;
}

TEST_F(virtual_wifi_pages, a_dialup_choice_empties_the_device_line_and_adds_its_notice)
{
    // Made before run(), whose start checks gather the connections the page can offer.
    setup_test::dialup_book book({u"Office"});
    // With nothing shared there is no warning to answer, and the page proposes Ethernet instead,
    // as the first snapshot shows.
    com::set_sharing_state(wifi, -1);
    EXPECT_EQ(run(10,
                  {type_text(setup::id_vw_ssid, u"Dial"), type_text(setup::id_vw_password, u"password"),
                   wizard_action::choose(setup::id_vw_connection, u"dialup_connection"), look(),
                   wizard_action::press(gui::id_finish)},
                  {gui::idok, gui::idok}),
              1);
    ASSERT_GE(transcript.steps.size(), 2u);
    EXPECT_EQ(transcript.steps[0].control(setup::id_vw_device)->text, u"Ethernet Adapter");
    // Index 1 is the page after the choice: the adapter name shown before must be cleared, not
    // left standing.
    EXPECT_EQ(transcript.steps[1].control(setup::id_vw_device)->text, u"");
    ASSERT_EQ(transcript.boxes.size(), 2u);
    // The dial-up notice comes before the success box, so the script has to answer two boxes.
    EXPECT_EQ(transcript.boxes[0].text, u"virtual_wifi_dialup_ics");
    EXPECT_EQ(transcript.boxes[1].text, u"virtual_wifi_ok");
    EXPECT_EQ(hosted_ssid(), "Dial");
}

TEST_F(virtual_wifi_pages, the_stop_page_without_stored_autostart_only_stops)
{
    {
        // Starts the network the wizard is to stop; the block ends this object before the wizard
        // runs.
        cl::wireless_hosted_network hosted;
        ASSERT_TRUE(hosted.start("Home", "password"));
    }
    EXPECT_EQ(run(11, {look(), wizard_action::press(gui::id_finish)}, {gui::idok}), 1);
    // The autostart box is offered when autostart is stored as on, and here nothing is stored.
    EXPECT_FALSE(transcript.steps.front().control(setup::id_vw_autostart)->visible);
    EXPECT_EQ(transcript.steps.front().header_title, u"virtual_wifi_stop_header");
    ASSERT_EQ(transcript.boxes.size(), 1u);
    EXPECT_EQ(transcript.boxes[0].text, u"virtual_wifi_stopped");
    EXPECT_EQ(hosted_ssid(), "");
    EXPECT_EQ(stored_ssid(), "(missing)") << "nothing written";
    EXPECT_EQ(data->current_page, setup::page_virtual_wifi_stop);
}

TEST_F(virtual_wifi_pages, the_stop_page_turns_autostart_off_and_keeps_the_password)
{
    // Written straight to the registry as a text that does not decrypt. It has to survive the
    // settings written on the next line as well as the wizard's own write.
    ASSERT_TRUE(cl::winreg_write_string(nullptr, setup::virtual_wifi_key, u"Virtual Wi-Fi Password (Svc)", u"0a0b"));
    setup::write_virtual_wifi_settings("Home", "password", true, false);
    {
        cl::wireless_hosted_network hosted;
        ASSERT_TRUE(hosted.start("Home", "password"));
    }
    // On the stop page a tick means turning autostart off, so ticking leads to a stored 0.
    EXPECT_EQ(run(11, {wizard_action::tick(setup::id_vw_autostart), wizard_action::press(gui::id_finish)}, {gui::idok}),
              1);
    EXPECT_EQ(stored_autostart(), 0u);
    cl::winreg_key key;
    // Stays empty if the value is gone, so a deleted password fails the comparison below just as a
    // changed one does.
    std::string password;
    ASSERT_TRUE(cl::winreg_open(key, setup::virtual_wifi_key, nullptr, win::key_read));
    cl::winreg_query_narrow_string(key, u"Virtual Wi-Fi Password (Svc)", password);
    EXPECT_EQ(password, "0a0b") << "a password that did not decrypt is not written back";
}

// The error is shown in a box, and once that is closed the page is still there, so Cancel has to
// end the wizard with 0.
TEST_F(virtual_wifi_pages, a_failed_stop_keeps_the_page_with_the_message)
{
    struct stop_fails : wlan::service_faults {
        uint32_t on_call(wlan::call c, wlan::hosted_network_opcode, wlan::reason& r) override
        {
            r = wlan::reason_unspecified;
            // No network was started in this test: the wizard asks for the stop all the same and
            // gets the error.
            return c == wlan::call::force_stop ? wlan::error_access_denied : wlan::error_success;
        }
    } faults;
    wlan::set_service_faults(&faults);
    const int result = run(11, {wizard_action::press(gui::id_finish), look(), wizard_action::press(gui::id_cancel)},
                           {gui::idok});
    wlan::set_service_faults(nullptr);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(transcript.boxes.size(), 1u);
    EXPECT_EQ(transcript.boxes[0].text.rfind(u"virtual_wifi_error_stop\n\n", 0), 0u) << "no stray letter before it";
    EXPECT_GT(transcript.boxes[0].text.size(), std::u16string(u"virtual_wifi_error_stop\n\n").size());
    EXPECT_EQ(transcript.boxes[0].type, gui::mb_iconerror);
    // Index 1 is the snapshot before the look, the first one after Finish and its box.
    EXPECT_EQ(transcript.steps[1].page, 0) << "the page stays";
}

// Boxes outside a sheet go to the root's record.
std::string box_record(const machine::test_root& root)
{
    // Read anew at every call, so boxes added since the last call are seen. If the file is absent
    // the result is empty and the search for a text fails.
    std::ifstream in(root.path() / "message_boxes.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls the checks directly, with no sheet and no script, and tells the refusals apart by the
// message each one leaves in the record.
TEST_F(virtual_wifi_pages, the_checks_before_the_wizards)
{
    EXPECT_TRUE(setup::virtual_wifi_precheck());
    wlan::with_service([](wlan::service_state& s) { s.interfaces.clear(); });
    EXPECT_FALSE(setup::virtual_wifi_precheck());
    EXPECT_NE(box_record(root).find("virtual_wifi_error_not_present"), std::string::npos);

    struct no_sharing : com::sharing_faults {
        bool sharing_installed() override { return false; }
    } faults;
    com::set_sharing_faults(&faults);
    // A fresh object for each try, so that what a refused check gathered cannot change the count
    // expected of the next.
    setup::wizard_data other;
    EXPECT_FALSE(setup::virtual_wifi_start_checks(other));
    com::set_sharing_faults(nullptr);
    EXPECT_NE(box_record(root).find("virtual_wifi_ics_not_available"), std::string::npos);
    setup::wizard_data good;
    // The interface list is still empty here and the start checks pass all the same: they do not
    // look for a WLAN adapter, which is the precheck's part.
    EXPECT_TRUE(setup::virtual_wifi_start_checks(good));
    // The two adapters of the fixture; no dial-up entry was made.
    EXPECT_EQ(good.connections.size(), 2u);
}

}  // namespace
