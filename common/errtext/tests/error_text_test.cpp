// error_text_test.cpp: error lines, the language order of system texts with
// the built-in fallbacks, and HRESULT decoding.
#include "common/errtext/error_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text/convert.h"
#include "platform/win32/message/system_messages.h"
#include "platform/win32/sync/win_error.h"

namespace {

// The tests compare the output of the error-text functions with fixed sentences: whole error
// lines, then the lookup behind them, then HRESULT decoding. Wide results mostly pass through this
// helper, so the expected values can be plain narrow literals. The language test registers system
// messages of its own and removes them at its end, so that they do not outlive it.
std::string narrow(const std::u16string& s)
{
    return cl::to_multibyte(s);
}

TEST(error_text, lines_with_and_without_system_text_and_prefix)
{
    // The system text keeps its own CR LF in an error line, while system_error_text below returns
    // it trimmed. A code without a text, such as 777777, gives just the number and a bare LF.
    EXPECT_EQ(narrow(cl::error_text_w(5)), "Error 5: Access is denied.\r\n");
    EXPECT_EQ(narrow(cl::error_text_w(5, u"")), "Error 5: Access is denied.\r\n");   // "" is no prefix
    EXPECT_EQ(narrow(cl::error_text_w(777777)), "Error 777777\n");
    EXPECT_EQ(narrow(cl::error_text_w(10054, u"recv failed")),
              "recv failed: Error 10054: The remote host closed the connection.\r\n");
    EXPECT_EQ(cl::error_text(2, "setsockopt SO_BROADCAST failed"),
              "setsockopt SO_BROADCAST failed: Error 2: The file cannot be found.\r\n");
    EXPECT_EQ(cl::error_text(900), "Error 900\n");
}

TEST(error_text, system_texts_in_language_order_with_fallbacks)
{
    struct row {
        uint32_t code, kind;
        std::string text;
    };
    // Codes 600 and 877 mark the ends of the RAS range tried here: 605 has no sentence and gets
    // the numbered form, and 878 is already a plain error. Kind 1 turns a positive code without a
    // text into an HRESULT from its low 16 bits: 77777 is 0x12FD1, which gives 0x80072fd1 with
    // code 12241.
    const row rows[] = {
        {5, 0, "Access is denied."},                        // trailing CR LF dropped
        {600, 0, "An operation is pending."},
        {600, 2, "An operation is pending."},
        {605, 0, "RAS error 605."},
        {781, 1, "RAS error 781."},
        {806, 0, "RAS error 806."},
        {877, 0, "RAS error 877."},
        {878, 0, "Error 878"},
        {900, 0, "Error 900"},
        {900, 3, "Error 900"},
        {12002, 2, "The request has timed out."},            // the WinHTTP table for that kind
        {12003, 2, "WinHttp error 12003."},                  // in its range, no row of its own
        {12002, 0, "Error 12002"},                           // other kinds never ask the WinHTTP table
        {12193, 2, "Error 12193"},
        {0xE0000203, 1, "There is no driver selected for the device information set or element."},
        {5, 1, "Access is denied."},                         // the system text comes first
        {691, 0, "Access was denied because the user name or the password is not valid for the domain."},
        {77777, 1, "Error 0x80072fd1 (Facility: Win32 API, Code: 12241) [Error 12241]"},
        {0x80004005, 1, "Unspecified failure."},             // negative codes are taken as they are
    };
    for (const row& r : rows) EXPECT_EQ(narrow(cl::system_error_text(r.code, r.kind)), r.text) << r.code;
}

TEST(error_text, german_and_system_language_texts_and_blank_messages)
{
    win::add_system_message(70001, 0x0407, u"Deutscher Text.\r\n");
    win::add_system_message(70002, 0x040C, u"Texte fran\u00e7ais.\r\n");
    win::add_system_message(70003, 0x0409, u" \t\r\n");
    win::add_system_message(70004, 0x0807, u"Schweizer Text.\r\n");
    // A German text, Swiss German included, is returned alone. A text found only in another
    // language, here French, gets the number in front.
    EXPECT_EQ(narrow(cl::system_error_text(70001)), "Deutscher Text.");
    EXPECT_EQ(narrow(cl::system_error_text(70004)), "Schweizer Text.");
    EXPECT_EQ(cl::system_error_text(70002), u"Error 70002. Texte fran\u00e7ais.");
    EXPECT_EQ(cl::system_error_text(70003), u"");   // white space only: found, and empty
    std::u16string text = u"old";
    EXPECT_TRUE(cl::format_system_message(70003, 0x0409, text, 0));
    EXPECT_EQ(text, u"");
    text = u"kept";
    EXPECT_TRUE(cl::format_system_message(605, 0x0407, text, 0));   // not English: no table, text unchanged
    EXPECT_EQ(text, u"kept");
    text.clear();
    // The result differs from the call above only because the string is empty now: when nothing is
    // found, text already held counts as success.
    EXPECT_FALSE(cl::format_system_message(605, 0x0407, text, 0));
    EXPECT_FALSE(cl::format_system_message(605, 0, text, 0));   // neutral: no table either
    // Each message is removed under the language it was added with.
    for (uint32_t code : {70001u, 70003u}) win::remove_system_message(code, code == 70001 ? 0x0407 : 0x0409);
    win::remove_system_message(70002, 0x040C);
    win::remove_system_message(70004, 0x0807);
}

TEST(error_text, last_error_is_kept)
{
    // The two calls take different paths, the RAS fallback and a found system text, and neither
    // may disturb the caller's last error.
    win::set_last_error(1234);
    cl::system_error_text(605);
    cl::system_error_text(5, 1);
    EXPECT_EQ(win::get_last_error(), 1234u);
}

TEST(error_text, hresults_described_and_looked_up)
{
    struct row {
        uint32_t code;
        std::string describe;
    };
    // Bit 31 selects "Error" or "Result", and facility 0 is left out. The facility is 13 bits wide
    // and so includes two of the flag bits: 0xB8000001 has bits 28 and 27 set, which read as
    // facility 0x1800, or 6144.
    const row rows[] = {
        {0x80070005, "Error 0x80070005 (Facility: Win32 API, Code: 5)"},
        {0x00040005, "Result 0x00040005 (Facility: Interface Dependent (ITF), Code: 5)"},
        {0x80000123, "Error 0x80000123 (Code: 291)"},
        {0x40000000, "Result 0x40000000 (Second severity bit set, Code: 0)"},
        {0x80050001, "Error 0x80050001 (Facility: 5, Code: 1)"},
        {0xB8000001, "Error 0xb8000001 (Customer code flag set, Mapped NT status value, Message ID for a display "
                     "string, Facility: 6144, Code: 1)"},
        {0x80190002, "Error 0x80190002 (Facility: HTTP, Code: 2)"},
    };
    for (const row& r : rows) EXPECT_EQ(narrow(cl::hresult_describe(r.code)), r.describe) << std::hex << r.code;

    EXPECT_EQ(narrow(cl::hresult_text(0)), "Success.");
    EXPECT_EQ(narrow(cl::hresult_text(1)), "Success. Condition was FALSE.");
    EXPECT_EQ(narrow(cl::hresult_text(0x80070005)), "General access denied error.");
    EXPECT_EQ(narrow(cl::hresult_text(0x800F0203)),
              "There is no driver selected for the device information set or element.");
    // Without a sentence of its own, a failed Win32 HRESULT is described and its code's system
    // text follows in brackets. The success form on the next checks gets no such text.
    EXPECT_EQ(narrow(cl::hresult_text(0x80070002)),
              "Error 0x80070002 (Facility: Win32 API, Code: 2) [The file cannot be found.]");
    EXPECT_EQ(narrow(cl::hresult_text(0x00070002)), "Result 0x00070002 (Facility: Win32 API, Code: 2)");
    EXPECT_EQ(narrow(cl::hresult_text(0x80050001)), "Error 0x80050001 (Facility: 5, Code: 1)");
    EXPECT_EQ(narrow(cl::hresult_facility_name(36)), "36");
    EXPECT_EQ(narrow(cl::hresult_facility_name(35)), "Metadirectory Services");
    EXPECT_EQ(cl::hresult_message_table(0x80070002), u"");
    EXPECT_EQ(cl::ras_error_table(599), u"");
}

}  // namespace
