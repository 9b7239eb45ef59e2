// config_dispatch_test.cpp: the configuration object through late binding
// in the program's own process: its class object and IDispatch, and the
// members of the configuration interface against a control device and a
// local web server of the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/http_client/tests/loopback_server.h"
#include "demon/automation/tests/automation_fixture.h"
#include "platform/gui/open_file_dialog.h"
#include "platform/machine/root.h"

namespace {

using automation_test::automation;

// Follows the object's lifetime through its references: the fixture holds one, and each extra one
// a test call obtains is released again at once, so that the later release of the fixture's
// reference is the last.
TEST_F(automation, the_class_object_hands_out_one_dispatch_object)
{
    auto& factory = demon::config_class_object();
    void* other = nullptr;
    // The class object refuses the configuration interface's own id on creation, although the
    // created object answers the same id in query_interface below. A client has to ask for
    // IUnknown or IDispatch first.
    EXPECT_EQ(factory.create_instance(nullptr, demon::iid_ikezconfig, &other), com::e_nointerface);
    EXPECT_EQ(other, nullptr);
    ASSERT_EQ(factory.create_instance(nullptr, com::iid_iunknown, &other), com::s_ok);
    EXPECT_EQ(other, static_cast<void*>(object));   // every client gets the same object
    static_cast<com::iunknown*>(other)->release();
    ASSERT_EQ(object->query_interface(demon::iid_ikezconfig, &other), com::s_ok);
    static_cast<com::iunknown*>(other)->release();
    // Set to a non-null pointer on purpose, so that the check after the refused query proves the
    // output was overwritten with null.
    other = &factory;
    EXPECT_EQ(object->query_interface(demon::iid_i_ini_file, &other), com::e_nointerface);
    EXPECT_EQ(other, nullptr);

    com::itype_info* info = nullptr;
    // There is one type description per object, at index 0, so 1 is already out of range.
    EXPECT_EQ(object->get_type_info(1, 0, &info), com::disp_e_badindex);
    ASSERT_EQ(object->get_type_info(0, 0, &info), com::s_ok);
    com::bstr name = nullptr, help = nullptr;
    // dispid_unknown asks for the documentation of the interface itself and not of a member.
    EXPECT_EQ(info->get_documentation(com::dispid_unknown, &name, &help), com::s_ok);
    EXPECT_EQ(std::u16string(help), u"Tumo Config Interface");
    com::sys_free_string(name);
    com::sys_free_string(help);
    info->release();

    // A client holds the object: the server must stay; a lock is a flag, not a count.
    EXPECT_FALSE(factory.can_unload());
    object->release();
    // Keeps the fixture's destructor from releasing the reference a second time.
    object = nullptr;
    EXPECT_TRUE(factory.can_unload());
    factory.lock_server(true);
    // Locked twice and unlocked once: with a count the server would still be held, with a flag it
    // may unload.
    factory.lock_server(true);
    EXPECT_FALSE(factory.can_unload());
    factory.lock_server(false);
    EXPECT_TRUE(factory.can_unload());
}

// Builds a second object by hand while the class object has no type library, and checks what each
// IDispatch method answers then.
TEST_F(automation, without_type_information_dispatch_answers_not_implemented)
{
    auto& factory = demon::config_class_object();
    com::itype_lib* library = factory.type_library;
    factory.type_library = nullptr;   // as when the program's library could not be loaded
    auto* bare = new demon::config_dispatch;
    demon::typed_setup(bare, demon::iid_ikezconfig);
    // Put back straight after the set-up, since the class object is shared and its teardown should
    // find the library it had. The bare object stays without type information.
    factory.type_library = library;
    EXPECT_EQ(bare->references(), 1);
    uint32_t count = 7;
    EXPECT_EQ(bare->get_type_info_count(&count), com::e_notimpl);
    com::itype_info* info = nullptr;
    EXPECT_EQ(bare->get_type_info(0, 0, &info), com::e_notimpl);
    // The index is checked before the type information, so a wrong index gives the same answer as
    // on a complete object.
    EXPECT_EQ(bare->get_type_info(1, 0, &info), com::disp_e_badindex);
    std::u16string name = u"param";
    char16_t* names[] = {name.data()};
    int32_t id = 0;
    EXPECT_EQ(bare->get_ids_of_names(com::iid_null, names, 1, 0, &id), com::e_notimpl);
    EXPECT_EQ(bare->invoke(801, com::iid_null, 0, com::dispatch_propertyget, nullptr, nullptr, nullptr, nullptr),
              com::e_notimpl);
    // Its interface id is valid all the same.
    void* same = nullptr;
    // The query adds a second reference, which is why the two releases below return 1 and then 0.
    // The last one ends the object, so it is not deleted here.
    ASSERT_EQ(bare->query_interface(demon::iid_ikezconfig, &same), com::s_ok);
    EXPECT_EQ(bare->release(), 1u);
    EXPECT_EQ(bare->release(), 0u);
}

// Scripts can test for a member by reading it: an existing method read as a property gives true
// instead of being called.
TEST_F(automation, reading_a_method_as_a_property_tells_whether_it_exists)
{
    automation_test::call_result r = get(u"action");
    EXPECT_EQ(r.h, com::s_ok);
    EXPECT_EQ(r.value.vt, com::vt_bool);
    EXPECT_EQ(r.value.bool_val, -1);
    com::variant none;
    // Called by number, because no name leads to 818. The failure code comes together with a false
    // value, so a script can look at either.
    EXPECT_EQ(call_id(818, com::dispatch_propertyget, {}, none), com::type_e_elementnotfound);
    EXPECT_EQ(none.vt, com::vt_bool);
    EXPECT_EQ(none.bool_val, 0);
    // Called as a method it still needs its argument.
    EXPECT_EQ(method(u"action").h, com::disp_e_badparamcount);
}

// Checks that a put reaches the disk without a flush, and that test mode turns puts and actions
// into successes without effect.
TEST_F(automation, param_writes_global_ini_at_once_and_test_mode_makes_believe)
{
    ASSERT_EQ(put(u"param", {text(u"foo"), text(u"bar")}), com::s_ok);
    const std::string on_disk = tray_test::read_file(data_file(u"global.ini"));
    EXPECT_NE(on_disk.find("foo=bar"), std::string::npos) << on_disk;
    // Written as foo and read as FOO: names are matched without regard to case.
    EXPECT_EQ(get(u"param", {text(u"FOO")}).text(), u"bar");
    EXPECT_EQ(get(u"param", {text(u"missing")}).text(), u"");

    // The folder must exist, or the missing usage.bmp further down would prove nothing about test
    // mode.
    std::filesystem::create_directories(data_file(u"pub\\images"));
    EXPECT_EQ(put(u"test_mode", {text(u"abc")}), com::e_invalidarg);
    // Numeric text is accepted as a number, whereas "abc" above is not.
    ASSERT_EQ(put(u"test_mode", {text(u"1")}), com::s_ok);
    EXPECT_EQ(get(u"param", {text(u"foo")}).text(), u":-)");
    EXPECT_EQ(put(u"param", {text(u"foo"), text(u"changed")}), com::s_ok);
    EXPECT_EQ(tray_test::read_file(data_file(u"global.ini")), on_disk);
    EXPECT_EQ(method(u"action", {text(u"bgraph")}).h, com::s_ok);
    EXPECT_EQ(method(u"action", {text(u"kez status")}).h, com::s_ok);
    EXPECT_FALSE(std::filesystem::exists(data_file(u"pub\\images\\usage.bmp")));
    // kez_command still reaches the driver in test mode. The command list holds only "ports",
    // which shows that the action "kez status" was not sent.
    automation_test::call_result r = method(u"kez_command", {text(u"ports")});
    EXPECT_EQ(r.text(), u"reply to ports");
    EXPECT_EQ(commands(), std::vector<std::u16string>{u"ports"});
    ASSERT_EQ(put(u"test_mode", {number(0)}), com::s_ok);
    EXPECT_EQ(get(u"param", {text(u"foo")}).text(), u"bar");
}

// A name or value that global.ini would read back as something else is
// answered with a failure, and the file keeps what it held.
TEST_F(automation, a_param_the_ini_file_refuses_is_a_failure)
{
    ASSERT_EQ(put(u"param", {text(u"foo"), text(u"bar")}), com::s_ok);
    const std::string on_disk = tray_test::read_file(data_file(u"global.ini"));
    // Each name would change meaning when read back: the first splits at its equals sign, the
    // second looks like a section, the third like a comment, the fourth is empty and the last
    // starts a new section on its own line. On failure the length tells which it was: 3, 7, 2, 0
    // or 9.
    for (const char16_t* name : {u"x=y", u"[param]", u";x", u"", u"x\r\n[evil]"})
        EXPECT_EQ(put(u"param", {text(name), text(u"1")}), com::e_invalidarg) << std::u16string(name).size();
    // The value is checked as well, since a line break in it would add a section to the file.
    EXPECT_EQ(put(u"param", {text(u"foo"), text(u"1\n[evil]")}), com::e_invalidarg);
    EXPECT_EQ(tray_test::read_file(data_file(u"global.ini")), on_disk);
    EXPECT_EQ(get(u"param", {text(u"foo")}).text(), u"bar");
}

TEST_F(automation, actions_send_driver_commands_and_refresh_the_graph)
{
    http_test::plain_server server([](const http_test::received_request&) {
        return http_test::response(200, "OK", {"Content-Type: image/bmp"}, "BMgraph");
    });
    web_port(server.port());
    std::filesystem::create_directories(data_file(u"pub\\images"));
    // Six names, all answered with S_OK, lead to just one driver command and two web requests.
    // Near misses are dropped silently, so a script cannot tell from the result whether an action
    // was carried out.
    for (const char16_t* name : {u"KEZ status", u"kezstatus", u"kez", u"bgraph ", u"BGRAPH", u"Bgraph_Full"})
        EXPECT_EQ(method(u"action", {text(name)}).h, com::s_ok);
    EXPECT_EQ(commands(), std::vector<std::u16string>{u"status"});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/korvalune/util?f=bgraph");
    EXPECT_EQ(requests[1].target, "/korvalune/util?f=bgraph&d=full");
    EXPECT_EQ(tray_test::read_file(data_file(u"pub\\images\\usage.bmp")), "BMgraph");
}

TEST_F(automation, web_server_answers_and_their_failures)
{
    http_test::plain_server server([](const http_test::received_request& r) {
        // The body is UTF-8: the bytes C3 BC must arrive in the script's text as the single unit
        // U+00FC.
        if (r.target == "/korvalune/util?f=wlan_channel_recommendation")
            return http_test::response(200, "OK", {}, "Kanal 6 \xC3\xBC");
        return http_test::response(404, "Not Found", {}, "none");
    });
    web_port(server.port());
    // Unlike action, query_info minds the case of its names. The upper-case form is answered
    // locally and causes no request, which the count of four below confirms.
    EXPECT_EQ(method(u"query_info", {text(u"WLAN_INFO")}).text(), u"Unknown: WLAN_INFO");
    EXPECT_EQ(method(u"query_info", {text(u"wlan_channel_recommendation")}).text(), u"Kanal 6 \u00FC");
    // The server answers 404 here, yet the call returns S_OK with empty text; the failure shows
    // only in the trace.
    automation_test::call_result r = method(u"query_info", {text(u"wlan_info")});
    EXPECT_EQ(r.h, com::s_ok);
    EXPECT_EQ(r.text(), u"");
    EXPECT_EQ(method(u"restore_defaults", {truth(true)}).h, com::s_ok);
    // The text "0" converts to false and so selects the protocols, while true selects the
    // programs. Text that cannot be converted is refused before any request is sent.
    EXPECT_EQ(method(u"restore_defaults", {text(u"0")}).h, com::s_ok);
    EXPECT_EQ(method(u"restore_defaults", {text(u"abc")}).h, com::disp_e_typemismatch);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].target, "/korvalune/util?f=restore_defaults&d=progs");
    EXPECT_EQ(requests[3].target, "/korvalune/util?f=restore_defaults&d=prots");
    // The trace text has to be flushed before it is searched, or the line could still be missing.
    flush_traces();
    EXPECT_EQ(tray_test::count(trace, "Error 404 requesting http://localhost:" + std::to_string(server.port()) +
                                          "/korvalune/util?f=wlan_info\n"),
              1u)
        << trace;
}

// Runs without any status window, so every index used here is out of range. Such calls give empty
// text or S_OK, not an error.
TEST_F(automation, status_window_members_follow_the_window_list)
{
    automation_test::call_result ports = get(u"ports");
    EXPECT_EQ(ports.value.vt, com::vt_i4);
    EXPECT_EQ(ports.value.l_val, 0);
    EXPECT_EQ(get(u"port_name", {number(0)}).text(), u"");
    EXPECT_EQ(get(u"port_skin_variables", {number(0)}).text(), u"");
    EXPECT_EQ(method(u"port_skin_refresh", {number(0), text(u"a.png")}).text(), u"");
    EXPECT_EQ(method(u"port_start_disp_timer", {number(0), truth(true)}).h, com::s_ok);
    EXPECT_EQ(method(u"port_start_disp_timer", {number(0), text(u"False")}).h, com::s_ok);
    EXPECT_EQ(method(u"port_open", {number(-1), text(u"TRUE")}).h, com::s_ok);
    // The truth value is checked even though index 0 names no window, so bad text is reported in
    // either case. True and false are accepted in any of the spellings above.
    EXPECT_EQ(method(u"port_open", {number(0), text(u"abc")}).h, com::e_invalidarg);
    EXPECT_EQ(method(u"port_start_disp_timer", {number(0), text(u"maybe")}).h, com::e_invalidarg);
    automation_test::call_result full = get(u"is_fullscreen");
    EXPECT_EQ(full.value.vt, com::vt_bool);
    EXPECT_EQ(full.value.bool_val, 0);
    // An id that nobody registered is answered with true, which tells the child to stop.
    automation_test::call_result stop = method(u"stop_child", {text(u"any")});
    EXPECT_EQ(stop.value.vt, com::vt_bool);
    EXPECT_EQ(stop.value.bool_val, -1);
}

TEST_F(automation, language_connections_and_the_later_objects)
{
    automation_test::call_result language = get(u"language");
    EXPECT_EQ(language.value.vt, com::vt_i4);
    EXPECT_EQ(language.value.l_val, 1033);
    // The user's setting takes precedence over the 1033 reported before: 1031 is the language id
    // of German, 1033 that of US English.
    demon::tray().user_ini.put_string(u"All", u"fulllangid", u"1031", false);
    EXPECT_EQ(get(u"language").value.l_val, 1031);
    EXPECT_EQ(put(u"language", {text(u"german")}), com::disp_e_typemismatch);

    EXPECT_EQ(method(u"current_connections", {number(1)}).h, com::e_invalidarg);
    EXPECT_EQ(method(u"current_connections", {text(u"x")}).h, com::disp_e_typemismatch);
    {
        std::lock_guard<std::mutex> g(lock);
        // Two identical lines must come back as one entry. The closing null in the expected text
        // follows the comma after the last entry and keeps the array valid JSON.
        cons_reply = u"app.exe http 100 300 normal\napp.exe http 100 300 normal\n";
    }
    // No status window: no line scales, every share 0.
    EXPECT_EQ(method(u"current_connections", {text(u"0")}).text(),
              u"[\n{\"p\":\"app.exe\",\"t\":\"http\",\"s\":0,\"n\":1,\"c\":\"normal\"},\nnull]");
    // With the driver link closed the listing is still well-formed: an array holding only null.
    demon::tray_driver().close();
    EXPECT_EQ(method(u"current_connections", {number(0)}).text(), u"[\nnull]");

    for (const char16_t* name : {u"ras_entry", u"netcard_entry", u"ini_file"}) {
        com::idispatch* handed = handed_out(name);
        ASSERT_NE(handed, nullptr);
        // A count of 0 after one release shows that the caller held the sole reference, so nothing
        // else keeps the object alive.
        EXPECT_EQ(handed->release(), 0u);
    }
}

TEST_F(automation, open_file_dialog_starts_in_the_shell_folder_with_a_bounded_filter)
{
    std::filesystem::create_directories(gui::open_file_script_path().parent_path());
    const std::filesystem::path documents =
        tray_test::host_path(u"C:\\Users\\" + machine::user_name() + u"\\Documents\\notes.txt");
    tray_test::write_file(documents, "n");
    // One line answers one dialog: the first picks notes.txt, the second cancels. The refused call
    // with "abc" uses up no line, so the dialog is not opened for it.
    std::ofstream(gui::open_file_script_path()) << "notes.txt\ncancel\n";
    const std::u16string long_filter(300, u'f');
    EXPECT_EQ(get(u"open_file_dialog", {text(u""), text(u"abc")}).h, com::e_invalidarg);
    automation_test::call_result chosen = get(u"open_file_dialog", {text(long_filter), number(5)});
    EXPECT_EQ(chosen.h, com::s_ok);
    EXPECT_EQ(chosen.text(), u"C:\\Users\\" + machine::user_name() + u"\\Documents\\notes.txt");
    // Cancelling is no failure; a script recognises it by the empty text.
    automation_test::call_result cancelled = get(u"open_file_dialog", {text(u""), number(5)});
    EXPECT_EQ(cancelled.h, com::s_ok);
    EXPECT_EQ(cancelled.text(), u"");

    // The list keeps its two terminators: a long filter is cut to 62 units.
    char16_t buffer[demon::config_dispatch::filter_buffer];
    // The 62 units kept are followed by terminators at 62 and 63, as a double-terminated filter
    // list needs.
    demon::config_dispatch::fill_filter(long_filter, buffer);
    EXPECT_EQ(std::u16string_view(buffer), std::u16string(62, u'f'));
    EXPECT_EQ(buffer[62], 0);
    EXPECT_EQ(buffer[63], 0);
    // The length is given because the literal contains a zero: 4 units, the zero and 5 more make
    // 10. The copy stops at the embedded zero, so the terminators stand at 4 and 5 and the pattern
    // is not taken over.
    demon::config_dispatch::fill_filter(std::u16string_view(u"Text\0*.txt", 10), buffer);
    EXPECT_EQ(std::u16string_view(buffer), u"Text");
    EXPECT_EQ(buffer[5], 0);
}

}  // namespace
