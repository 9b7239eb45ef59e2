// kez_parts_test.cpp: the pieces of kez that need no device: the hex rows,
// the command line joined from the host's words, the console tool's option
// words and wmain's option words with the choice of mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/utf8.h"
#include "kez/command_line.h"
#include "kez/console_tool.h"
#include "kez/hex_dump.h"
#include "kez/kez_main.h"

namespace {

// Checks the parts of kez that turn input into text or flags without a device, each through a
// table of rows that name an input and its exact result. The command line tests are linked:
// join_command_line() makes one line of the host's words, and scan_console_options() takes the
// leading options off such a line and leaves the command. parse_kez_options() works on separate
// words instead and chooses the mode in which the program runs.
std::string dump(const std::string& bytes)
{
    return kez::hex_dump(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The character column starts at 49, so a short row of n bytes gets 50 - 3n blanks: 44 for two
// bytes, 38 for four and 35 for five. A single byte has neither padding nor characters.
TEST(hex_dump, rows_padding_and_characters)
{
    struct row {
        const char* name;
        std::string bytes, text;
    };
    const row rows[] = {
        {"empty", "", ""},
        {"one byte has no character column", "A", "41\n"},
        {"two bytes", "AB", "41 42" + std::string(44, ' ') + "AB\n"},
        {"twenty bytes, two rows",
         "0123456789abcdefghij",
         "30 31 32 33 34 35 36 37-38 39 61 62 63 64 65 66  0123456789abcdef\n"
         "67 68 69 6a" + std::string(38, ' ') + "ghij\n"},
        {"controls and high bytes as dots, 0x7f as it is", std::string("\x1f \x7f\x80\xff", 5),
         "1f 20 7f 80 ff" + std::string(35, ' ') + ". \x7f..\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(dump(r.bytes), r.text) << r.name;
    const uint8_t b[2] = {1, 2};
    // The prefix does not count towards the padding: two bytes get the same 44 blanks as without
    // it.
    EXPECT_EQ(kez::hex_dump_lines(b, 2, "> ", "  "), "> 01 02" + std::string(44, ' ') + "..\n");
}

// Only the program name is quoted when it holds a blank. The other words are joined as they are,
// with no escaping of quotes or backslashes, so the borders between words are lost and an empty
// last word leaves a blank at the end.
TEST(command_line, words_joined_by_blanks_after_the_program_name)
{
    struct row {
        std::vector<std::u16string> words;
        std::u16string line;
    };
    const row rows[] = {
        {{u"kez", u"gset", u"latency"}, u"kez gset latency"},
        {{u"kez", u"gset latency"}, u"kez gset latency"},
        {{u"/opt/my kez/kez", u"-hex", u"status"}, u"\"/opt/my kez/kez\" -hex status"},
        {{u"kez", u"echo", u"a b", u""}, u"kez echo a b "},
        {{u"kez", u"a;b"}, u"kez a;b"},
        {{u"kez", u"say", u"he said \"hi\"", u"C:\\dir\\"}, u"kez say he said \"hi\" C:\\dir\\"},
        {{u"kez"}, u"kez"},
        {{}, u""},
    };
    for (const row& r : rows)
        EXPECT_EQ(kez::join_command_line(r.words), r.line) << cl::to_utf8(r.line);
    // One shell word or several: the console tool sends the same text.
    for (const std::vector<std::u16string>& words :
         {std::vector<std::u16string>{u"kez", u"0 class web -prio 5"},
          std::vector<std::u16string>{u"kez", u"0", u"class", u"web", u"-prio", u"5"},
          std::vector<std::u16string>{u"/opt/my kez/kez", u"0 class", u"web -prio 5"}}) {
        const std::u16string line = kez::join_command_line(words);
        kez::console_flags f;
        EXPECT_EQ(std::u16string(kez::scan_console_options(line.c_str(), f)), u"0 class web -prio 5")
            << cl::to_utf8(line);
    }
}

// Options are matched as whole words in lower case, and the first word that is not one ends the
// scan. From there the text is kept unchanged, with its double blanks and quotes, so "status -hex"
// sends -hex to the driver. -dllpath is no option at this stage and stays in the command with its
// value.
TEST(console_options, leading_words_set_flags_and_the_rest_is_the_command)
{
    struct row {
        std::u16string line;
        std::u16string command;
        bool hex, time, ever, bin_cons, bin_nop;
    };
    const row rows[] = {
        {u"kez", u"", false, false, false, false, false},
        {u"kez   ", u"", false, false, false, false, false},
        {u"kez help", u"help", false, false, false, false, false},
        {u"kez -hex -time status", u"status", true, true, false, false, false},
        {u"kez status -hex", u"status -hex", false, false, false, false, false},
        {u"kez -HEX status", u"-HEX status", false, false, false, false, false},
        {u"kez -ever  gset  latency \"a b\"", u"gset  latency \"a b\"", false, false, true, false, false},
        {u"\"/opt/my kez/kez\" -hex x", u"x", true, false, false, false, false},
        {u"kez -bincons", u"", false, false, false, true, false},
        {u"kez -bin-cons", u"", false, false, false, true, false},
        {u"kez -bin_cons -ever", u"", false, false, true, true, false},
        {u"kez -binnop", u"", false, false, false, false, true},
        {u"kez -binpnop -hex", u"", true, false, false, false, true},
        {u"kez -bin_pnop", u"", false, false, false, false, true},
        {u"kez -bin_nop", u"", false, false, false, false, true},
        {u"kez -hexx", u"-hexx", false, false, false, false, false},
        {u"kez -dllpath C:\\x\\velkond.dll status", u"-dllpath C:\\x\\velkond.dll status", false, false, false,
         false, false},
    };
    for (const row& r : rows) {
        // Each row starts with fresh flags, since a flag left set by an earlier row would fail the
        // rows that expect false.
        kez::console_flags f;
        const std::u16string line = r.line;
        EXPECT_EQ(std::u16string(kez::scan_console_options(line.c_str(), f)), r.command) << cl::to_utf8(r.line);
        EXPECT_EQ(f.hex, r.hex) << cl::to_utf8(r.line);
        EXPECT_EQ(f.time, r.time) << cl::to_utf8(r.line);
        EXPECT_EQ(f.ever, r.ever) << cl::to_utf8(r.line);
        EXPECT_EQ(f.bin_cons, r.bin_cons) << cl::to_utf8(r.line);
        EXPECT_EQ(f.bin_nop, r.bin_nop) << cl::to_utf8(r.line);
    }
}

// Option words are compared without regard to case here, unlike those of the console tool. A word
// that only begins like an option, such as -servicex, stays an argument, while recognised words
// are taken out.
TEST(kez_options, mode_precedence_dllpath_and_arguments)
{
    using kez::kez_mode;
    struct row {
        std::vector<std::u16string> words;
        kez_mode mode;
        std::u16string velkond;
        std::vector<std::u16string> arguments;
        bool mordat;
    };
    // The default path comes from the caller and holds unless -dllpath has a word after it. That
    // word is taken whatever it is, so "-dllpath -service" sets the path to "-service" and leaves
    // the mode at console_tool. Blanks, tabs and line ends around the path are cut off.
    const std::u16string def = u"C:\\Program Files\\Korvalune\\velkond.dll";
    const row rows[] = {
        {{}, kez_mode::console_tool, def, {}, false},
        {{u"help"}, kez_mode::console_tool, def, {u"help"}, false},
        {{u"-Service"}, kez_mode::service, def, {}, false},
        {{u"-SERVICE"}, kez_mode::service, def, {}, false},
        {{u"-calibfile"}, kez_mode::calibfile, def, {}, false},
        {{u"-calib", u"a", u"b"}, kez_mode::calib, def, {u"a", u"b"}, false},
        {{u"-tcpview", u"-service"}, kez_mode::service, def, {}, false},
        {{u"-uninstall_driver", u"-install_driver"}, kez_mode::install_driver, def, {}, false},
        {{u"-win32", u"-tcpview"}, kez_mode::console_service, def, {}, false},
        {{u"-dllpath", u"-service"}, kez_mode::console_tool, u"-service", {}, false},
        {{u"-dllpath"}, kez_mode::console_tool, def, {}, false},
        {{u"-dllpath", u" \tC:\\x\\velkond.dll \r\n", u"status"}, kez_mode::console_tool, u"C:\\x\\velkond.dll",
         {u"status"}, false},
        {{u"-mordat", u"-servicex", u"-MORDAT"}, kez_mode::console_tool, def, {u"-servicex"}, true},
    };
    for (const row& r : rows) {
        const kez::kez_options o = kez::parse_kez_options(r.words, def);
        // The row without words has no first element to read, so it gets a label of its own.
        const std::string name = r.words.empty() ? "(none)" : cl::to_utf8(r.words[0]);
        EXPECT_EQ(o.mode, r.mode) << name;
        EXPECT_EQ(o.velkond_path, r.velkond) << name;
        EXPECT_EQ(o.arguments, r.arguments) << name;
        EXPECT_EQ(o.mordat, r.mordat) << name;
    }
}

}  // namespace
