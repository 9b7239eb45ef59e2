// install_fixture.cpp: the install tests' machine root, mailslot and trace.
#include "dll/install/tests/install_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/registry/winreg_key.h"
#include "common/trace/tracer.h"
#include "dll/service/service_globals.h"
#include "platform/com/com.h"
#include "platform/netcfg/netcfg.h"
#include "platform/win32/mailslot/mailslot.h"
#include "platform/win32/service/service.h"

namespace install_test {

// Sets up and takes down the machine state that each install test runs in. The constructor hooks
// two string sinks into the trace lists, enters COM, starts a thread that pushes the fake clock on
// and opens the mailslot. The destructor takes all this down, with the leftover service first,
// while the clock still moves. In between, a test places files, calls a flow and reads back what
// it left in the mailslot, trace, log file and registry.
std::string narrow(std::u16string_view s)
{
    return std::string(s.begin(), s.end());
}

std::u16string wide(std::string_view s)
{
    // Characters are widened one by one without decoding, so the text must be ASCII.
    return std::u16string(s.begin(), s.end());
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after a hit, so overlapping hits count: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

install_fixture::install_fixture()
{
    velkond::globals();   // the library's sinks first, ours after them
    cl::tracer_add(&cl::msg_tracer, &trace_sink);
    cl::tracer_add(&cl::error_tracer, &error_sink);
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    // A second of the flows' waits passes in about five milliseconds.
    pump = std::thread([this] {
        while (pumping) {
            clock.advance_ms(200);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The two zeros set no limit on message size and make a read return at once instead of
    // waiting.
    mailslot = win::create_mailslot_w(u"\\\\.\\mailslot\\Tumo Korvalune setup mailslot", 0, 0);
    fs::create_directories(install_dir);
}

install_fixture::~install_fixture()
{
    // A service left by a test goes before the root does.
    if (win::sc_handle m = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access)) {
        if (win::sc_handle s = win::open_service_w(m, u"KorvaluneS", win::service_all_access)) {
            win::service_status st;
            win::control_service(s, win::service_control_stop, &st);
            // Waits at most 500 times 10 ms of real time for the stop; a failing query ends the
            // wait too.
            for (int i = 0; i < 500 && win::query_service_status(s, &st) && st.current_state != win::service_stopped; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            win::delete_service(s);
            win::close_service_handle(s);
        }
        win::close_service_handle(m);
    }
    // Cleared before the join, or the loop would not end; joined before the clock goes, since the
    // thread uses it.
    pumping = false;
    pump.join();
    if (mailslot && mailslot != win::invalid_handle_value)
        win::close_handle(mailslot);
    // Injected answers live outside the fixture, so leftovers would reach the next test.
    com::netcfg_clear_injections();
    com::co_uninitialize();
    // The lists hold pointers to members of this object, so the sinks must leave before it is
    // destroyed.
    cl::tracer_remove(&cl::msg_tracer, &trace_sink);
    cl::tracer_remove(&cl::error_tracer, &error_sink);
}

void install_fixture::put_package(bool with_kez, bool with_demon)
{
    fs::copy_file(fs::path(PACKAGE_DIR) / "varo6.inf", install_dir / "varo6.inf", fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(PACKAGE_DIR) / "varoml.txt", install_dir / "varoml.txt",
                  fs::copy_options::overwrite_existing);
    write(install_dir / "korvalune6.sys", "the driver module");
    if (with_kez)
        fs::copy_file(TEST_KEZ, install_dir / "kez.exe", fs::copy_options::overwrite_existing);
    if (with_demon)
        write(install_dir / "korvalune.exe", "the tray program");
}

std::vector<std::string> install_fixture::messages()
{
    std::vector<std::string> out;
    char buf[512];
    uint32_t got = 0, next = 0, count = 0;
    // Asks for a waiting message before each read. Reading removes it, so a second call returns
    // just what arrived since.
    while (win::get_mailslot_info(mailslot, nullptr, &next, &count, nullptr) && next != win::mailslot_no_message &&
           win::read_mailslot(mailslot, buf, sizeof buf, &got))
        out.emplace_back(buf, got);
    return out;
}

std::string install_fixture::traced()
{
    // Flushed first so that the strings are complete; errors follow all messages, whatever their
    // order in time.
    cl::tracer_flush(&cl::msg_tracer);
    cl::tracer_flush(&cl::error_tracer);
    return trace + errors;
}

std::string install_fixture::log()
{
    std::string text = read(root.path() / "c/ProgramData/setup_log.txt");
    std::erase(text, '\r');   // the trace file ends its lines the platform's way
    return text;
}

std::string install_fixture::read(const fs::path& p)
{
    // A missing file reads as empty text.
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void install_fixture::write(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

bool install_fixture::key_exists(const char16_t* path)
{
    cl::winreg_key key;
    return cl::winreg_open(key, path, win::hkey_local_machine, win::key_read);
}

std::u16string install_fixture::string_value(const char16_t* path, const char16_t* name)
{
    cl::winreg_key key;
    std::u16string value;
    // A missing key and a missing value both give an empty string.
    if (cl::winreg_open(key, path, win::hkey_local_machine, win::key_read))
        cl::winreg_query_string(key, name, value);
    return value;
}

void install_fixture::set_dword(const char16_t* path, const char16_t* name, uint32_t value)
{
    cl::winreg_key key;
    // A failed assertion leaves only this helper; the calling test goes on, marked as failed.
    ASSERT_TRUE(cl::winreg_create(key, path, win::hkey_local_machine, win::reg_option_non_volatile, win::key_write));
    cl::winreg_set_value(key, name, &value, 4, win::reg_dword);
}

void install_fixture::set_string(const char16_t* path, const char16_t* name, std::u16string_view value)
{
    cl::winreg_write_string(win::hkey_local_machine, path, name, value);
}

}  // namespace install_test
