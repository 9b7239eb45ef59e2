// install_fixture.cpp: the recording page, the test velkond's script, the
// package and the helpers of the install thread's tests.
#include "installer/threads/tests/install_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/crash/report_params.h"
#include "installer/tasks/machine_hash.h"
#include "platform/machine/root.h"
#include "platform/nt/clock.h"
#include "platform/win32/sync/event.h"

// Gives the install thread's tests their surroundings: windows that record what the thread shows,
// a scripted answer for the driver library, a package on a test disk and a local report server.
// The thread reaches them through process-wide state, namely the settings, the command line flags,
// the hook below, the script and the current recording page. The fixture therefore sets that state
// up before each test and puts it back or clears it afterwards. Only one fixture or recording page
// can be in use at a time. The hook is null while no fixture exists.
velkond_behaviour_fn* test_velkond_behaviour = nullptr;

namespace {

// The page that record_proc writes to. It is set once all the windows exist and cleared before
// they are destroyed, so the messages of creation and destruction are not recorded.
recording_page* recording = nullptr;

// Notes progress positions and task texts, then passes every message on, so that the windows still
// behave normally. The text is copied at once because the sender's pointer is good only during the
// call.
gui::lresult record_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (recording && message == gui::pbm_setpos && window == recording->bar) recording->bars.push_back(int32_t(w));
    if (recording && message == gui::wm_settext && window == recording->text && l)
        recording->tasks.emplace_back(reinterpret_cast<const char16_t*>(l));
    return gui::def_window_proc_w(window, message, w, l);
}

constexpr char16_t record_class[] = u"install_test_recording";

gui::hwnd make_window(gui::hwnd parent)
{
    return gui::create_window_ex_w(0, record_class, u"", parent ? gui::ws_child : 0, 0, 0, 10, 10, parent, nullptr,
                                   nullptr, nullptr);
}

uint32_t velkond_answer(const char* export_name, const char16_t*, const char16_t*, uint64_t)
{
    velkond_script& s = velkond();
    // Any export other than install_driver_ex counts as an uninstallation.
    if (std::strcmp(export_name, "install_driver_ex") != 0) {
        ++s.uninstalls;
        return s.uninstall_code;
    }
    ++s.installs;
    // Lets a test act in the middle of the driver's installation, before the tag is written and
    // the code returned.
    if (s.during_install) s.during_install();
    if (!s.install_tag.empty()) {
        // The thread creates this slot in its first stage. If it cannot be opened, the tag is
        // dropped and the code is returned all the same.
        win::handle slot = win::open_mailslot_w(u"\\\\.\\mailslot\\Tumo Korvalune setup mailslot", 0x40000000, 1, 3);
        uint32_t written = 0;
        if (slot != win::invalid_handle_value) {
            win::write_mailslot(slot, s.install_tag.data(), uint32_t(s.install_tag.size()), &written);
            win::close_handle(slot);
        }
    }
    return s.install_code;
}

}  // namespace

velkond_script& velkond()
{
    // One script serves the whole process, so a test changes it through the reference and clears
    // it by assigning {}.
    static velkond_script script;
    return script;
}

recording_page::recording_page()
{
    // A window class can be registered only once per process under one name, so the static runs
    // this for the first page alone and later pages reuse the result.
    static const bool registered = [] {
        gui::wnd_class_ex_w cls;
        cls.proc = record_proc;
        cls.class_name = record_class;
        return gui::register_class_ex_w(&cls) != 0;
    }();
    EXPECT_TRUE(registered);
    sheet = make_window(nullptr);
    page = make_window(sheet);
    bar = make_window(page);
    text = make_window(page);
    recording = this;
}

recording_page::~recording_page()
{
    recording = nullptr;
    // Destroying the sheet also destroys the page and, with it, the bar and the text, which are
    // its children.
    gui::destroy_window(sheet);
}

// Empties the sheet's queue: a second call returns only buttons pressed since the first, and other
// messages found on the way are thrown away.
std::vector<uint32_t> recording_page::pressed()
{
    std::vector<uint32_t> out;
    gui::msg m;
    while (gui::peek_message_w(&m, sheet, 0, 0, gui::pm_remove))
        if (m.message == gui::psm_pressbutton) out.push_back(uint32_t(m.w));
    return out;
}

install_fixture::install_fixture()
{
    static std::atomic<int> runs{0};
    setup::install_settings& s = setup::settings();
    // Starts from the defaults, so that no setting of an earlier test gets through; the destructor
    // puts the saved ones back.
    s = setup::install_settings{};
    s.program_dir = u"C:\\pkg\\";
    s.product = s.registry_product = u"Korvalune";
    s.daemon = u"korvalune.exe";
    s.daemon_wnd_class = u"KORVALUNE CLASS";
    s.program_group = u"Tumo";
    s.pg_name = u"%?";
    s.prodini_langsection = u"All";
    s.prodini_langkey = u"fulllangid";
    s.internal_version = s.display_version = u"13.10";
    s.alternate_homedir_regkey = u"Software\\Tumo\\Korvalune";
    s.install_webview = false;
    s.skip_inst_hangup = false;
    // The letter goes from a to z and then starts again, so tests 0 and 26 both use "a".
    // Neighbouring tests in one process never open each other's event.
    s.cancel_event_name = u"install_test_" + std::u16string(1, char16_t(u'a' + runs++ % 26)) +
                          u"_installer_user_cancel_event";
    setup::cmdline_flags() = {};
    // These texts get a placeholder so that a test can see the argument put into them. A key
    // without a text, such as err_driver_inst, shows up in the results as its own name.
    for (const char* key : {"task_stop_daemon", "task_daemon", "err_daemon_start", "err_write_lock", "pg_uninstall",
                            "install_wizard_name"}) {
        const std::u16string text = cl::from_utf8(std::string(key) + " %?");
        texts.set(key, text.c_str());
    }
    texts.set("err_write_lock_process", u"err_write_lock_process %? %?");
    texts.set("product", u"Korvalune");
    velkond() = {};
    test_velkond_behaviour = velkond_answer;
    setup::status_report_inputs() = {};
    // "ps" holds the progress string that progress_string() reads, and a value left by an earlier
    // test would be taken for this one's.
    cl::report_params().erase("ps");

    data.wizard = &sheet;
    data.install_dir = inst;
    data.language = 0x409;
    data.start_daemon = false;
    data.restore_point = false;
    context.data = &data;
    context.page = page.page;
    context.progress_bar = page.bar;
    context.task_text = page.text;
    // Created before any run, because the thread only opens the event by name. It is a
    // manual-reset event and starts unset, so a test decides when the cancel happens.
    cancel = win::create_event(nullptr, true, false, s.cancel_event_name.c_str());
    std::filesystem::create_directories(host("pkg"));
    package_ini("");
}

install_fixture::~install_fixture()
{
    win::close_handle(cancel);
    test_velkond_behaviour = nullptr;
    setup::settings() = saved_settings;
    setup::cmdline_flags() = saved_flags;
    setup::status_report_inputs() = {};
}

uint32_t install_fixture::run() { return setup::install_progress_proc(&context); }

// Runs the thread here while another moves the fake clock by 100 ms about every real millisecond,
// so a wait of 60 s needs some 600 steps. The mover is joined before the clock it uses goes away.
uint32_t install_fixture::run_while_clock_moves()
{
    nt::fake_clock clock;
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done) {
            clock.advance_ms(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const uint32_t code = run();
    done = true;
    mover.join();
    return code;
}

// The text is appended below the [Installer] section, so lines without a section header of their
// own become part of it.
void install_fixture::package_ini(const std::string& sections)
{
    put("pkg/install.ini", "[Installer]\r\nversion=1310\r\nproduct=Korvalune\r\n" + sections);
}

void install_fixture::package_files()
{
    put("pkg/setup.exe", "setup");
    put("pkg/kez.exe", "kez");
    put("pkg/korvalune6.sys", "driver");
    put("pkg/ProgramData/pub/images/logo.png", "picture");
    // copy_file throws when the target exists, so a test may lay out the package only once.
    std::filesystem::copy_file(TEST_VELKOND, host("pkg/velkond.dll"));
}

// Makes the next run an update: the thread goes by the non-empty folder, and by the version to
// choose how the old one is removed.
void install_fixture::existing(const std::u16string& dir, uint32_t version, uint32_t build)
{
    data.existing_dir = dir;
    data.installed_version = version;
    data.installed_build = build;
    data.installed_found = true;
}

// Gives "(none)" for a missing key as well as a missing value; key_exists tells the two apart.
std::u16string install_fixture::value(const std::u16string& key, const char16_t* name, win::hkey root)
{
    cl::winreg_key k;
    std::u16string text;
    if (!cl::winreg_open(k, key.c_str(), root, win::key_read) || !cl::winreg_query_string(k, name, text))
        return u"(none)";
    return text;
}

bool install_fixture::key_exists(const std::u16string& key, win::hkey root)
{
    cl::winreg_key k;
    return cl::winreg_open(k, key.c_str(), root, win::key_read);
}

std::deque<setup::action_record> install_fixture::saved_log(const std::u16string& key)
{
    setup::action_log log;
    setup::action_log_load(log, key);
    return log.records;
}

// A missing log gives an empty string, which the tests read as no box shown.
std::string install_fixture::boxes()
{
    std::ifstream in(root.path() / "message_boxes.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string install_fixture::progress_string()
{
    const auto found = cl::report_params().find("ps");
    return found == cl::report_params().end() ? std::string() : found->second;
}

report_server::report_server()
{
    // Without a running server nothing is changed, and the test is expected to ask running() and
    // skip.
    if (!server.running()) return;
    const std::filesystem::path store = machine::trusted_roots_path();
    std::filesystem::create_directories(store.parent_path());
    // The server's own authority is added as a trusted root, as its certificate would otherwise be
    // refused and no report would arrive.
    std::ofstream(store, std::ios::binary) << server.ca_pem();
    setup::status_report_service().host = cl::from_utf8("127.0.0.1:" + std::to_string(server.port()));
}

// Clears the report host and the machine hash, so that a later test does not send to a server that
// is gone.
report_server::~report_server()
{
    setup::status_report_service() = {};
    setup::process_machine_hash() = {};
}

// Returns the request addresses in the order the server holds them; the report's fields, such as
// code and progress, are in their query part.
std::vector<std::string> report_server::reports()
{
    std::vector<std::string> out;
    for (const http_test::received_request& r : server.requests()) out.push_back(r.uri);
    return out;
}
