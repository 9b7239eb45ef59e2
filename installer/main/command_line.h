// command_line.h: setup's command line: the option words it reads in their
// order, the flags they set, the option lookups and text helpers, and the
// evaluation that ends in a one-shot action or a wizard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/lang/ml.h"

namespace setup {

struct command_line_flags {
    bool ignore_daemon_error = false;
    bool silent = false;
    bool no_webview = false;
    bool win10 = false;
    bool update = false;
    bool downgrade = false;
};
command_line_flags& cmdline_flags();

// Wizard types.
inline constexpr int wizard_install = 0, wizard_uninstall = 1, wizard_start_virtual_wifi = 10,
                     wizard_stop_virtual_wifi = 11;

// The options in their order, the language, the checks, then a one-shot
// action or a wizard: 0, -1, or the update uninstall's result.
int32_t eval_cmd_line(const char* line);
// The texts of the language from the main language file, the pattern's
// files and the product's name, as at the start.
bool load_language_texts(const cl::ml_language& language);

// The option's value: "word:value", "word:\"value with blanks\"", or the
// bare word at the very end (empty value). False for any other form.
bool get_option_arg(const char* line, const char* word, std::string& value);
// Removes the option word with what is glued to it and the blanks around
// it (one blank stays between the words before and after); the last token
// removed goes to taken. True when one was removed.
bool take_option_w(std::u16string& text, std::u16string_view word, std::u16string* taken, bool first_only);
bool remove_option_w(std::u16string& text, std::u16string_view word);

// Text helpers: a trailing backslash unless empty or there (the length
// before), ASCII case in place and on copies.
size_t append_backslash_w(std::u16string& path);
void lower_ascii_in_place(std::string& text);
void upper_ascii_in_place_w(std::u16string& text);
std::string to_upper_ascii(std::string text);
std::u16string to_upper_ascii_w(std::u16string text);

}  // namespace setup
