// netsh_shell.cpp: the network shell's answers, made from the registry.
#include "platform/win32/netsh/netsh_shell.h"

#include <cstdio>
#include <string_view>

#include "platform/machine/text.h"
#include "platform/win32/registry/registry.h"

namespace win {
namespace {

// Answers one network shell command with a table of TCP settings and refuses the rest with an
// error text. The command words are matched first; then the rows are printed in array order, each
// with its registry value or, failing that, its fallback. The caption serves both as the printed
// label and as the name of the registry value, so changing one changes the other.
struct row {
    const char16_t* caption;
    const char* fallback;
};
constexpr row rows[] = {
    {u"Receive-Side Scaling State", "enabled"},
    {u"Chimney Offload State", "disabled"},
    {u"NetDMA State", "disabled"},
    {u"Direct Cache Access (DCA)", "disabled"},
    {u"Receive Window Auto-Tuning Level", "normal"},
    {u"Add-On Congestion Control Provider", "none"},
    {u"ECN Capability", "disabled"},
    {u"RFC 1323 Timestamps", "disabled"},
    {u"Initial RTO", "3000"},
    {u"Receive Segment Coalescing State", "enabled"},
    {u"Non Sack Rtt Resiliency", "disabled"},
    {u"Max SYN Retransmissions", "2"},
};

// Folds A to Z only, so the expected word must be given in lower case; abbreviations and longer
// forms do not match.
bool is(const std::string& word, std::string_view expected)
{
    std::string lower(word);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    return lower == expected;
}

}  // namespace

int netsh_command(const std::vector<std::string>& words, std::string& output)
{
    output.clear();
    if (words.size() != 4 || !is(words[0], "int") || !is(words[1], "tcp") || !is(words[2], "show") ||
        !is(words[3], "global")) {
        output = "The following command was not found: ";
        // The words are echoed as typed, joined by single blanks; with no words the text ends in
        // ": .".
        for (size_t i = 0; i < words.size(); ++i) output += (i ? " " : "") + words[i];
        output += ".\r\n";
        return 1;
    }
    hkey key = nullptr;
    const bool kept = reg_open_key_ex_w(hkey_local_machine,
                                        u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Global Settings", 0,
                                        key_read, &key) == 0;
    output = "Querying active state...\r\n\r\nTCP Global Parameters\r\n";
    output += "----------------------------------------------\r\n";
    for (const row& r : rows) {
        std::u16string value;
        std::string text, caption;
        // Without the key the query is skipped and the row takes its fallback, so a missing key
        // still gives a full table.
        if (kept && reg_query_text(key, r.caption, value, false, 255))
            machine::to_utf8(value, text);
        else
            text = r.fallback;
        machine::to_utf8(r.caption, caption);
        char line[512];
        // Captions are padded to 36 columns so the colons line up; the longest has 34.
        std::snprintf(line, sizeof line, "%-36s: %s\r\n", caption.c_str(), text.c_str());
        output += line;
    }
    output += "\r\n";
    if (kept) reg_close_key(key);
    return 0;
}

}  // namespace win
