// main_window_test.cpp: the main window in this process: the ini values of
// the one-second tick, the port list that follows the driver's status
// records, a record of another build, power, session and device messages,
// and a second instance's text.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "demon/main/status_windows.h"
#include "demon/main/tests/driver_calls.h"
#include "demon/main/tests/status_fixture.h"
#include "demon/main/tests/tray_fixture.h"
#include "platform/gui/headless_menu.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/win32/module/virtual_library.h"

namespace {

using tray_test::count;
using tray_test::ku_calls;

using status_test::pump;

using record = std::array<uint8_t, demon::stat_info_size>;

// Serves status records from memory in place of the driver's: the mapper gives the address of
// record i while i is below shown, and 0 for the rest. A test edits the bytes or shown, calls
// handle_window_event() to have them read, and then pump() for the window work that this leaves to
// the test's thread.
struct tray_main_window : tray_test::tray_fixture {
    // Must not be resized during a test: the mapper hands out raw addresses into it and port
    // entries keep them.
    std::vector<record> records = std::vector<record>(3);
    // Atomic because the mapper runs on whichever thread calls handle_window_event(), and one test
    // does that from a second thread.
    std::atomic<size_t> shown{0};

    tray_main_window()
    {
        demon::set_share_mapper([this](std::string_view name) -> uint64_t {
            // Skips the nine characters before the number and reads the rest as a decimal index,
            // so a name ending in "2" after that prefix gives records[2]. A name without digits
            // there would make stoul throw.
            const size_t i = size_t(std::stoul(std::string(name.substr(9))));
            return i < shown ? uint64_t(reinterpret_cast<uintptr_t>(records[i].data())) : 0;
        });
    }
    void set(size_t i, uint32_t size, uint8_t active, std::u16string_view name)
    {
        record& r = records[i];
        // Clearing the record first also ends the port name, since the copy below brings no
        // terminator.
        r.fill(0);
        std::memcpy(r.data(), &size, 4);
        // Any value but 0 would do: it lets a test see that the program itself wrote 0 there.
        const int32_t opened = 5;
        std::memcpy(r.data() + demon::stat_info_window_opened, &opened, 4);
        r[demon::stat_info_active] = active;
        std::memcpy(r.data() + demon::stat_info_port_name, name.data(), name.size() * 2);
    }
    int32_t window_opened(size_t i)
    {
        int32_t v;
        // The record is a plain byte array, so the field is copied out rather than read through a
        // cast pointer.
        std::memcpy(&v, records[i].data() + demon::stat_info_window_opened, 4);
        return v;
    }
};

TEST_F(tray_main_window, the_first_tick_writes_the_window_and_full_screen_values_and_unchanged_ticks_none)
{
    make_main_window();
    demon::tray_state& t = demon::tray();
    // Both values are 0 and are written all the same, because the first tick has no earlier state
    // to compare with.
    demon::one_second_tick();
    t.global_ini.flush();
    const std::string first = tray_test::read_file(data_file(u"global.ini"));
    EXPECT_NE(first.find("last_winopen=0"), std::string::npos) << first;
    EXPECT_NE(first.find("last_fullscreen=0"), std::string::npos) << first;

    // With the keys removed, any new write would show in the file. They stay absent, so the ticks
    // compare with the state they remember and not with what the ini holds.
    t.global_ini.delete_key(u"All", u"last_winopen");
    t.global_ini.delete_key(u"All", u"last_fullscreen");
    t.global_ini.flush();
    demon::one_second_tick();
    demon::one_second_tick();
    t.global_ini.flush();
    const std::string later = tray_test::read_file(data_file(u"global.ini"));
    EXPECT_EQ(later.find("last_winopen"), std::string::npos) << later;
    EXPECT_EQ(later.find("last_fullscreen"), std::string::npos) << later;
}

TEST_F(tray_main_window, the_port_list_follows_the_active_records)
{
    make_main_window();
    install_default_skin();
    set(0, demon::stat_info_size, 0, u"Ethernet 0A:bb:CC:dd:EE:ff ");
    set(1, demon::stat_info_size, 1, u"");   // active without a name: no port
    // Each record fails one of the two conditions for a port: record 0 has a name but is inactive,
    // record 1 is active but has no name.
    shown = 2;
    demon::handle_window_event();
    pump();
    EXPECT_TRUE(demon::port_list().empty());
    EXPECT_EQ(demon::status_window_count(), 0);

    // Only the active byte changes, and the name set above now counts. The hardware address and
    // the blank after it are cut off, so "Ethernet 0A:bb:CC:dd:EE:ff " becomes "Ethernet".
    records[0][demon::stat_info_active] = 1;
    demon::handle_window_event();
    pump();
    std::vector<demon::port_entry> ports = demon::port_list();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].name, u"Ethernet");
    EXPECT_EQ(ports[0].record, records[0].data());
    // set() left 5 here, so the 0 was written when the port was taken up.
    EXPECT_EQ(window_opened(0), 0);
    ASSERT_EQ(demon::status_window_count(), 1);
    // Kept to show below that a repeated look leaves the same window in place instead of making a
    // new one.
    const demon::window_ref first = demon::status_window_holder(0).window;
    EXPECT_EQ(first->window_name, u"Ethernet");

    // The same records again change nothing.
    demon::handle_window_event();
    pump();
    EXPECT_EQ(demon::status_window_count(), 1);
    EXPECT_EQ(demon::status_window_holder(0).window, first);

    // A second port joins; then both go.
    set(2, demon::stat_info_size, 1, u"Wi-Fi");
    // Record 1 is still active without a name and is passed over, so record 2 becomes port 1: a
    // port's index is not its record's index.
    shown = 3;
    demon::handle_window_event();
    pump();
    ports = demon::port_list();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[1].name, u"Wi-Fi");
    EXPECT_EQ(demon::port_name_by_index(1), u"Wi-Fi");
    // Every record now maps to 0. Both lists are empty as soon as the call returns, before any
    // messages are pumped.
    shown = 0;
    demon::handle_window_event();
    EXPECT_TRUE(demon::port_list().empty());
    EXPECT_EQ(demon::status_window_count(), 0);
    pump();   // the windows go on this thread
}

// A record of another build: the box comes while the status-window list is
// free for others, and the program ends.
TEST_F(tray_main_window, a_record_of_another_size_shows_the_box_outside_the_list_lock_and_ends_the_program)
{
    demon::_speed_wnd& w = make_main_window();
    set(0, 2000, 1, u"Ethernet");
    shown = 1;
    // Keeps the box open until a key closes it, so that the lock can be tested while it is up.
    gui::headless_message_box_interactive(true);
    // The box holds up the thread that shows it, so the tick gets a thread of its own and this one
    // stays free to find and close the box.
    std::thread tick([] { demon::handle_window_event(); });
    gui::hwnd box = nullptr;
    // Waits at most 2000 times 5 ms, about ten seconds, for the box; "#32770" is the window class
    // of Windows dialogs.
    for (int i = 0; i < 2000 && !box; ++i) {
        box = gui::find_window_w(u"#32770", nullptr);
        if (!box) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(box, nullptr);
    // The other thread is still inside the box at this point, so getting the lock from here shows
    // that it was let go before the box came up. It is given back at once, because the tick still
    // has to finish.
    const bool lock_free = demon::status_window_list_lock().try_lock();
    if (lock_free) demon::status_window_list_lock().unlock();
    EXPECT_TRUE(lock_free);
    gui::post_message_w(box, gui::wm_keydown, gui::vk_return, 0);
    // Return has to be posted before this join, or the tick would wait in the box and the join
    // would never end.
    tick.join();
    gui::headless_message_box_interactive(false);
    EXPECT_TRUE(demon::port_list().empty());
    // exit_program's WM_CLOSE reaches the main window, which ends its loop.
    EXPECT_TRUE(pump());
    EXPECT_FALSE(gui::is_window(w.hwnd));
}

TEST_F(tray_main_window, the_recorded_component_mismatch_box_carries_the_program_title)
{
    demon::_speed_wnd& w = make_main_window();
    EXPECT_EQ(gui::find_window_w(demon::main_window_class, nullptr), w.hwnd);
    set(0, 2000, 1, u"Ethernet");
    shown = 1;
    // Boxes are not interactive here, so the call can run on this thread: the box is logged and
    // returns without a key.
    demon::handle_window_event();
    EXPECT_NE(message_boxes().find("title Korvalune v13.10\n"), std::string::npos) << message_boxes();
    pump();
    EXPECT_FALSE(gui::is_window(w.hwnd));   // exit_program's WM_CLOSE came
}

TEST_F(tray_main_window, resume_from_suspend_signals_the_bind_event_only_with_the_driver_open)
{
    demon::_speed_wnd& w = make_main_window();
    drvcall_test::fake_control_device device;
    ku_calls calls;
    calls.listen(device);
    constexpr gui::wparam resume_suspend = 7;
    // The device is already listening but the link has not been opened, so a resume must send
    // nothing.
    w.dispatch(gui::wm_powerbroadcast, resume_suspend, 0);
    EXPECT_TRUE(calls.taken().empty());

    ASSERT_TRUE(demon::tray_driver().open(demon::tray_device_name));
    w.dispatch(gui::wm_powerbroadcast, resume_suspend, 0);
    w.dispatch(gui::wm_powerbroadcast, 4, 0);   // suspend: nothing
    EXPECT_EQ(calls.taken(), std::vector<std::string>{"set_bind_event"});
    // Taken only now, because taken() locks the same mutex, which is not recursive. The codes list
    // holds every request, named or not, so the single entry also shows that opening the link sent
    // none.
    std::lock_guard<std::mutex> g(calls.lock);
    EXPECT_EQ(calls.codes, std::vector<uint32_t>{0x8000201C});
}

TEST_F(tray_main_window, the_power_trace_names_power_events_when_func_trace_is_set)
{
    demon::_speed_wnd& w = make_main_window();
    demon::tray().power_trace = true;
    // The same message is sent once with the flag on and once with it off, so a count of one shows
    // that the flag is read for each message.
    w.dispatch(gui::wm_powerbroadcast, 4, 0);
    demon::tray().power_trace = false;
    w.dispatch(gui::wm_powerbroadcast, 4, 0);
    flush_traces();
    EXPECT_EQ(count(trace, "WM_POWERBROADCAST"), 1u) << trace;
}

// WTSAPI32.DLL made present with the two functions, counting their calls.
std::atomic<int> registered{0}, unregistered{0};
bool fake_register(gui::hwnd, uint32_t)
{
    ++registered;
    return true;
}
bool fake_unregister(gui::hwnd)
{
    ++unregistered;
    return true;
}

// Gives the session tests a library whose two functions only count their calls.
struct tray_session : tray_main_window {
    const std::u16string library = win::system_library_path(u"WTSAPI32.DLL");
    tray_session()
    {
        // The library has to be in place before rebind_session_functions(), which looks the
        // functions up anew; bound earlier, they would not be found.
        win::add_virtual_library(library, {{"WTSRegisterSessionNotification", reinterpret_cast<void*>(&fake_register)},
                                           {"WTSUnRegisterSessionNotification",
                                            reinterpret_cast<void*>(&fake_unregister)}});
        demon::rebind_session_functions();
        // The counters are globals shared by the whole program, so they start from zero for each
        // test.
        registered = unregistered = 0;
    }
    ~tray_session() override
    {
        // Removed first and rebound after, so that no later test still calls the two counting
        // functions.
        win::remove_virtual_library(library);
        demon::rebind_session_functions();
    }
};

TEST_F(tray_session, a_disconnect_ends_the_main_loop_for_the_session_wait_and_a_connect_asks_for_a_restart)
{
    demon::_speed_wnd& w = make_main_window();
    ASSERT_TRUE(demon::register_session_notification(w.hwnd));
    EXPECT_EQ(registered, 1);
    // Code 7 is a session lock, 2 a console disconnect, 8 an unlock and 1 a console connect.
    // Locking is traced but must leave the message loop running.
    w.dispatch(gui::wm_wtssession_change, 7, 1);   // a lock changes nothing
    EXPECT_FALSE(pump());
    w.dispatch(gui::wm_wtssession_change, 2, 1);
    EXPECT_TRUE(demon::tray().restart);
    EXPECT_TRUE(demon::tray().session_wait);
    EXPECT_TRUE(pump());
    flush_traces();
    EXPECT_NE(trace.find("session change: session lock\nsession change: console disconnect\n"), std::string::npos)
        << trace;

    // Cleared so that the connect below can be seen to set it again.
    demon::tray().restart = false;
    demon::_user_switch_wnd away;
    away.create_window(0x20B, nullptr, nullptr, nullptr, u"Korvalune v13.10", 0x00CF0000, 0, nullptr, nullptr,
                       nullptr);
    // An unlock is not enough: the waiting window asks for the restart only when the console
    // connects.
    away.dispatch(gui::wm_wtssession_change, 8, 1);
    EXPECT_FALSE(demon::tray().restart);
    away.dispatch(gui::wm_wtssession_change, 1, 1);
    EXPECT_TRUE(demon::tray().restart);
    EXPECT_TRUE(pump());
    // Called directly so that the unregistering is checked before the window itself is destroyed.
    away.on_destroy();
    EXPECT_EQ(unregistered, 1);
    away.destroy_window();
}

TEST_F(tray_main_window, without_the_session_library_nothing_is_registered)
{
    // No such library has been added here, so looking the functions up again finds none and
    // registration has to fail without setting session_registered.
    demon::rebind_session_functions();
    demon::_speed_wnd& w = make_main_window();
    EXPECT_FALSE(demon::register_session_notification(w.hwnd));
    EXPECT_FALSE(demon::tray().session_registered);
}

TEST_F(tray_main_window, the_main_window_registers_for_usb_device_interfaces)
{
    demon::_speed_wnd& w = make_main_window();
    // The count covers the whole process, so the test compares with the value from before instead
    // of with 1.
    const size_t before = gui::device_notification_count();
    ASSERT_TRUE(demon::register_device_notification(w));
    EXPECT_EQ(gui::device_notification_count(), before + 1);
    // A Logitech device arriving: nothing further happens.
    struct {
        gui::dev_broadcast_deviceinterface_w head;
        // The structure's own name array holds a single character. This room behind it takes the
        // rest of the device path, which is 28 characters long with its terminator.
        char16_t rest[40];
    } arrival{};
    const std::u16string name = u"\\\\?\\USB#VID_046D&PID_C52B#1";
    std::memcpy(arrival.head.name, name.c_str(), (name.size() + 1) * 2);
    w.dispatch(gui::wm_devicechange, gui::dbt_devicearrival, reinterpret_cast<gui::lparam>(&arrival));
    EXPECT_FALSE(pump());
    gui::unregister_device_notification(w.device_notification);
    EXPECT_EQ(gui::device_notification_count(), before);
}

TEST_F(tray_main_window, a_second_instances_text_reaches_the_user_messages_and_is_answered)
{
    demon::_speed_wnd& w = make_main_window();
    demon::cdw sender;
    sender.create_window(0x20B, nullptr, nullptr, nullptr, u"Korvalune v13.10", 0x00CF0000, 0, nullptr, nullptr,
                         nullptr);
    const std::u16string text = u"0 http://h/p";
    gui::copy_data_struct data;
    data.data = 1;
    // The size is in bytes and leaves out the terminator: 12 characters give 24. In the trace
    // below the leading "0 " is gone and only the address remains.
    data.size = uint32_t(text.size() * 2);
    data.bytes = text.data();
    // The sender's window travels in wparam, which is where the answer goes.
    w.dispatch(gui::wm_copydata, reinterpret_cast<gui::wparam>(sender.hwnd), reinterpret_cast<gui::lparam>(&data));
    EXPECT_FALSE(pump());   // another kind of data: no answer
    data.data = 0;
    w.dispatch(gui::wm_copydata, reinterpret_cast<gui::wparam>(sender.hwnd), reinterpret_cast<gui::lparam>(&data));
    EXPECT_TRUE(pump());    // the answer WM_APP ends the sender's loop
    flush_traces();
    EXPECT_EQ(count(trace, "open url \"http://h/p\"\n"), 1u) << trace;   // no indicator: opened at once
    sender.destroy_window();
}

}  // namespace
