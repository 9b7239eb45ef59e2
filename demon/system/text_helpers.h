// text_helpers.h: the tray program's small text operations: option words
// in a command line, menu texts, quoting, narrow class scans, the
// C-runtime open flags of a mode text, and numbered placeholders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace demon {

// The first occurrence of the option word that begins the text or follows
// a blank, and is followed by the end or by a character that is neither an
// ASCII letter nor "_" ("-d" in "x -d1", not in "x -dx" or "x-d"); null
// when there is none.
const char* find_cmdline_option(const char* text, const char* option);

// The command line behind the program's name (the first word, quotes
// respected) and the blank after it; null for null.
const char16_t* skip_program_name(const char16_t* command_line);

// Every "&" doubled, so that a menu shows it as it is.
std::u16string escape_menu_text(std::u16string_view text);
// Wraps the string in double quotes unless it is already so enclosed (two
// characters at least, quotes at both ends).
void quote_w(std::u16string& s);
// A copy without the enclosing double quotes, when it has them.
std::u16string unquote(std::u16string_view s);

struct text_scanner {
    // Advances over the characters whose class has a bit of the mask (never
    // over the NUL, nor over codes from 128 up); true when it moved.
    static bool skip_class(const char*& cursor, uint16_t mask);
};

// The low-level open flags of a C-runtime mode text ("r+", "wt", "ab", ...).
uint32_t open_mode_flags(std::string_view letters);

// A template with numbered placeholders "%1", "%2", ... that the arguments
// fill in order: the first arg fills every "%1", the next every "%2". A
// "%" without digits is never filled and stays as it is.
class positional_format {
public:
    explicit positional_format(std::u16string text) : text(std::move(text)) {}
    positional_format& arg(std::u16string_view value);
    // A null text changes nothing and takes no number.
    positional_format& arg(const char16_t* value);
    // Records the placeholders of the template; the first arg runs it.
    void parse();
    const std::u16string& str() const { return text; }

private:
    struct placeholder {
        uint32_t number;
        size_t position, length;
    };
    std::u16string text;
    std::vector<placeholder> places;
    uint32_t current = 1;
};

}  // namespace demon
