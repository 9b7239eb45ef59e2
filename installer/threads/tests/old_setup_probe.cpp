// old_setup_probe.cpp: an older setup for the update-uninstall tests. It
// writes its command line and current folder to C:\probe\command_line.txt
// and ends with the number C:\probe\exit_code.txt holds; "wait" there keeps
// it running until it is ended (60 s at most).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/machine/text.h"
#include "platform/win32/file/file.h"
#include "platform/win32/process/process.h"

int main()
{
    std::string text;
    machine::to_utf8(win::get_command_line_w(), text);
    text += "\n" + std::filesystem::current_path().filename().string() + "\n";
    win::handle out = win::create_file_w(u"C:\\probe\\command_line.txt", win::generic_write, 0, nullptr,
                                         win::create_always, 0, nullptr);
    uint32_t written = 0;
    win::write_file(out, text.data(), uint32_t(text.size()), &written, nullptr);
    win::close_handle(out);

    char answer[32] = {};
    win::handle in = win::create_file_w(u"C:\\probe\\exit_code.txt", win::generic_read, win::file_share_read, nullptr,
                                        win::open_existing, 0, nullptr);
    uint32_t read = 0;
    if (in != win::invalid_handle_value) {
        win::read_file(in, answer, sizeof answer - 1, &read, nullptr);
        win::close_handle(in);
    }
    if (std::string(answer, read).rfind("wait", 0) == 0) {
        for (int i = 0; i < 600; ++i) ::usleep(100000);
        return 3;
    }
    win::exit_process(uint32_t(std::strtoul(answer, nullptr, 10)));
}
