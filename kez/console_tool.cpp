// console_tool.cpp: the console command tool: option words, the device
// handle for the run and the text command with its printed reply.
#include "kez/console_tool.h"

#include <string>

#include "common/drvcall/ioctl_error.h"
#include "common/drvcall/text_command.h"
#include "common/format/tformat.h"
#include "common/table/token.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"
#include "kez/bin_console.h"
#include "kez/command_line.h"
#include "kez/hex_dump.h"
#include "kez/root_note.h"
#include "platform/machine/root.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/sync/wait.h"

namespace kez {

namespace {

// Sets the flag of an option word; false for any other word.
bool take_option(std::u16string_view word, console_flags& f)
{
    if (word == u"-hex")
        f.hex = true;
    else if (word == u"-time")
        f.time = true;
    else if (word == u"-ever")
        f.ever = true;
    else if (word == u"-bincons" || word == u"-bin-cons" || word == u"-bin_cons")
        f.bin_cons = true;
    else if (word == u"-binpnop" || word == u"-bin_pnop" || word == u"-binnop" || word == u"-bin_nop")
        f.bin_nop = true;
    else
        return false;
    return true;
}

}  // namespace

const char16_t* scan_console_options(const char16_t* command_line, console_flags& flags)
{
    const char16_t* cursor = command_line;
    std::u16string program;
    // The program name may be quoted and hold blanks, so it is taken as a token and not as a plain
    // word.
    cl::next_token(cursor, u" \t", cl::token_quotes_group | cl::token_strip_quotes, program);
    for (;;) {
        cl::skip_class(cursor, cl::cc_space);
        const char16_t* word = cursor;
        cl::skip_to_char_class(cursor, cl::cc_space);
        // The first word that is no option ends the scan, and so does the empty word at the end of
        // the line: "kez -hex list -ever" sets hex and returns "list -ever", where -ever stays
        // part of the command.
        if (!take_option(std::u16string_view(word, size_t(cursor - word)), flags))
            return word;
    }
}

bool send_and_print(win::handle device, uint32_t control_code, std::u16string_view command, bool hex,
                    uint32_t reply_limit, bool time)
{
    std::u16string reply;
    const uint32_t error = cl::string_ioctl_command(device, control_code, command, reply, reply_limit, time);
    if (error != 0) {
        cl::ioctl_error_text(error);
        return false;
    }
    // The dump takes the reply's UTF-16 units as bytes, hence twice the size.
    if (hex)
        cl::trace_write(&cl::msg_tracer, hex_dump(reinterpret_cast<const uint8_t*>(reply.data()), reply.size() * 2));
    else
        cl::trace_write_w(&cl::msg_tracer, reply);
    return true;
}

int console_tool(std::u16string_view device_name, uint32_t control_code, const char16_t* preset)
{
    const std::u16string path = u"\\\\.\\" + std::u16string(device_name);
    win::handle device = win::open_device(path, true);
    // No handle is held yet, so this return needs no close_handle.
    if (device == win::invalid_handle_value) {
        cl::trace_format(&cl::error_tracer, "Unable to open device '%?'.\n", device_name);
        cl::trace_write(&cl::error_tracer, open_failure_note(machine::root_path()));
        return 1;
    }
    console_flags flags;
    // A preset skips the scan, so all flags stay false and the text command runs once. Otherwise
    // command points into the stored command line, which must not be replaced while the tool runs.
    const char16_t* command = preset ? preset : scan_console_options(process_command_line().c_str(), flags);

    int exit_code;
    // bin_cons wins when both binary options are given, and neither of them sends the command
    // text. print_bin_cons does its own repeating, while bin_nop runs once even with ever.
    if (flags.bin_cons) {
        exit_code = print_bin_cons(device, flags.ever, flags.hex, flags.time);
    } else if (flags.bin_nop) {
        exit_code = bin_nop(device, flags.hex, flags.time);
    } else {
        for (;;) {
            // With ever, a failed command does not end the loop; without it the single result
            // becomes the exit code.
            exit_code = send_and_print(device, control_code, command, flags.hex, cl::text_reply_limit, flags.time) ? 0 : 1;
            if (!flags.ever)
                break;
            win::sleep(1);
        }
    }
    win::close_handle(device);
    return exit_code;
}

}  // namespace kez
