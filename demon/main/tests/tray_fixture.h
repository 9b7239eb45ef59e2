// tray_fixture.h: the tray program's parts on a test machine root: the
// product's folders with the install key, the settings opened as the
// start-up opens them, the trace lists captured, and everything the
// program keeps for its run set back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/file/folders.h"
#include "common/system/system_helpers.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "demon/main/branding.h"
#include "demon/main/driver_link.h"
#include "demon/main/main_window.h"
#include "demon/main/tray_start.h"
#include "demon/main/tray_state.h"
#include "platform/gui/tests/icon_fixtures.h"
#include "platform/gui/window_system.h"
#include "platform/machine/path_map.h"
#include "platform/machine/test_root.h"

namespace tray_test {

inline size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline std::filesystem::path host_path(const std::u16string& windows_path)
{
    std::filesystem::path out;
    machine::map_path(windows_path, out);
    return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The install folder of the product key, made with its key.
inline std::u16string make_install_dir()
{
    const std::u16string dir = cl::known_folder_path(win::folderid_program_files) + u"Korvalune\\";
    cl::create_directories(dir);
    cl::reg_write_install_dir(u"korvalune", {}, dir);
    return dir;
}

struct tray_fixture : ::testing::Test {
    machine::test_root root;
    std::string trace, file_only;
    cl::string_trace trace_sink{&trace}, file_sink{&file_only};
    std::u16string install_dir = make_install_dir();

    tray_fixture()
    {
        cl::tracer_add(&cl::msg_tracer, &trace_sink);
        cl::tracer_add(&cl::file_only_tracer, &file_sink);
        demon::open_settings();
    }
    ~tray_fixture() override
    {
        demon::tray_state& t = demon::tray();
        // The status windows go before the main window that owns them.
        demon::clear_status_windows();
        demon::reset_status_window_settings();
        demon::tray_driver().close();
        if (t.main_window) {
            t.main_window->destroy_window();
            delete t.main_window;
            t.main_window = nullptr;
        }
        gui::unregister_class_w(demon::main_window_class, cl::main_module_handle());
        t.restart = false;
        t.session_wait = false;
        t.session_registered = false;
        demon::unload_event().reset();
        demon::no_ping_event().reset();
        demon::forget_foreground_pid();
        demon::forget_no_ping_notice();
        demon::forget_written_tick_values();
        demon::clear_port_list();
        demon::set_share_mapper(nullptr);
        demon::branding() = demon::branding_values();
        for (cl::cached_ini* ini : {&t.global_ini, &t.user_ini, &t.branding_ini, &t.install_ini, &t.version_ini})
            ini->close();
        cl::tracer_remove(&cl::msg_tracer, &trace_sink);
        cl::tracer_remove(&cl::file_only_tracer, &file_sink);
    }

    // The main window as the start-up makes it, on this thread.
    demon::_speed_wnd& make_main_window()
    {
        auto* w = new demon::_speed_wnd;
        w->create_window(0x20B, nullptr, nullptr, nullptr, u"Korvalune v13.10", 0x00CF0000, 0, nullptr, nullptr,
                         demon::main_window_class);
        demon::tray().main_window = w;
        return *w;
    }
    std::filesystem::path data_file(const std::u16string& name) { return host_path(demon::tray().data_dir + name); }
    std::filesystem::path install_file(const std::u16string& name) { return host_path(install_dir + name); }
    // The language files of the package in the install folder, loaded.
    bool load_language_files()
    {
        for (const char* name : {"varoml.txt", "varoml_de.txt"})
            std::filesystem::copy_file(std::filesystem::path(PACKAGE_DIR) / name,
                                       install_file(std::u16string(name, name + std::strlen(name))),
                                       std::filesystem::copy_options::overwrite_existing);
        return demon::init_startup_language();
    }
#ifdef DEFAULT_SKIN_DIR
    // The product's default skin in the install folder, as setup puts it.
    void install_default_skin()
    {
        const std::filesystem::path to = install_file(u"default_skin");
        std::filesystem::create_directories(to);
        for (const char* name : {"net.ini", "bg.bmp", "button.bmp"})
            std::filesystem::copy_file(std::filesystem::path(DEFAULT_SKIN_DIR) / name, to / name,
                                       std::filesystem::copy_options::overwrite_existing);
    }
#endif
#ifdef KORVALUNE_PROGRAM
    // The built tray program in the install folder with what its start
    // reads there: a library file, the language file and its two icons
    // (without them every start retries its icon resources).
    void install_program()
    {
        std::filesystem::copy_file(KORVALUNE_PROGRAM, install_file(u"korvalune.exe"));
        write_file(install_file(u"velkond.dll"), "");
        std::filesystem::copy_file(std::filesystem::path(PACKAGE_DIR) / "varoml.txt", install_file(u"varoml.txt"));
        icon_test::image im;
        im.colour = [](uint32_t, uint32_t) { return 0xFF3060C0u; };
        im.transparent = [](uint32_t, uint32_t) { return false; };
        for (const auto& [name, side] : {std::pair{u"varo.ico", 32u}, std::pair{u"varo_sm.ico", 16u}}) {
            im.side = side;
            write_file(install_file(name), icon_test::ico_file({im}));
        }
    }
#endif
    std::string message_boxes() { return read_file(root.path() / "message_boxes.log"); }
    void flush_traces()
    {
        cl::tracer_flush(&cl::msg_tracer);
        cl::tracer_flush(&cl::file_only_tracer);
    }
};

}  // namespace tray_test
