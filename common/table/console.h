// console.h: console output of the programs: a terminal gets the text as it
// is (UTF-8 here, where the home platform writes UTF-16 to the console), a
// redirected stream (file or pipe) gets it in the console's output code
// page: UTF-8 as well, unless the user chose another one.
#pragma once

#include <string>
#include <string_view>

namespace cl {

// Where the standard streams go, captured on first use.
struct console_state {
    bool stdout_redirected = false;
    bool stderr_redirected = false;
    bool console_program = true;   // the program has a console of its own
    // Code page of redirected output: cp_utf8, or the number the user set in
    // KORVALUNE_CONSOLE_CP (437, 1252 or 65001, as chcp takes them).
    uint32_t output_code_page = 65001;
};
const console_state& console_get_state();
// Looks at the standard streams again (after a test or a program redirects them).
void console_capture_state();
// Programs without a console of their own (the tray program) say so at start.
void console_set_program(bool console_program);
bool console_attached();

void console_write(const std::string& text);        // ANSI text
void console_write_w(std::u16string_view text);
void stdout_write(const std::string& text);
void stdout_write_w(std::u16string_view text);
void stderr_write(const std::string& text);
void stderr_write_w(std::u16string_view text);

}  // namespace cl
