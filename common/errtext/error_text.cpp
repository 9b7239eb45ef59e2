// error_text.cpp: the error lines, the language order of system texts and
// the decoding of HRESULT fields.
#include "common/errtext/error_text.h"

#if !KORVALUNE_KERNEL
#include "common/errtext/winhttp_error_text.h"
#include "common/format/format.h"
#include "common/text/convert.h"
#include "platform/win32/message/system_messages.h"
#include "platform/win32/sync/win_error.h"

namespace cl {
namespace {

// Builds readable lines from error codes, using the system's messages and the built-in English
// tables. system_error_text walks the language order and takes the first text that
// format_system_message finds; that function asks the system, then for English tries the RAS table
// and the source chosen by kind. The HRESULT path can come back to system_error_text for a wrapped
// Win32 code, but with the plain kind, which never leads to hresult_text, so the recursion ends.
// error_text_w and error_text take a shorter route that uses system messages only.
constexpr uint32_t system_flags = win::format_message_allocate_buffer | win::format_message_ignore_inserts |
                                  win::format_message_from_system;

// English first, so that a code the system does not know gets its built-in
// English text at once; German only when no English text exists; the
// system's own search order last.
constexpr uint16_t language_order[] = {0x0409, 0x0809, 0x0C09, 0x1009, 0x1409, 0x1809, 0x0407, 0x0807, 0x0C07, 0x0000};

bool is_trailing_blank(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

}  // namespace

std::u16string error_text_w(uint32_t code, const char16_t* prefix)
{
    std::u16string text = format(u"Error %?", code);
    std::u16string system;
    if (win::format_message_w(system_flags, code, 0, system) && !system.empty())
        text += u": " + system;
    else
        text += u"\n";
    if (prefix && *prefix) return std::u16string(prefix) + u": " + text;
    return text;
}

std::string error_text(uint32_t code, const char* prefix)
{
    const std::u16string wide_prefix = prefix ? to_wide_sz(cp_acp, prefix) : std::u16string();
    return to_multibyte(error_text_w(code, prefix ? wide_prefix.c_str() : nullptr));
}

bool format_system_message(uint32_t code, uint16_t language, std::u16string& text, uint32_t kind)
{
    std::u16string system;
    if (win::format_message_w(system_flags, code, language, system)) {
        while (!system.empty() && is_trailing_blank(system.back())) system.pop_back();
        text = system;
        return true;
    }
    // The low ten bits are the primary language, 9 for English: 0x1809 gives 9 and goes on to the
    // tables, while 0x0407 gives 7 and stops here, leaving text as the caller passed it.
    if ((language & 0x3FF) != 9) return !text.empty();
    text = ras_error_table(code);
    if (!text.empty()) return true;
    switch (kind) {
    case error_kind_plain:
        return false;
    // Zero and codes that are already failure HRESULTs pass unchanged. 0xE0000203 becomes
    // 0x800F0203 and 5 becomes 0x80070005, both of which have rows in hresult_messages.
    case error_kind_hresult: {
        uint32_t hr = code;
        if ((code & 0xE0000000) == 0xE0000000)
            hr = 0x800F0000 | (code & 0xFFFF);   // a Setup API code
        else if (int32_t(code) > 0)
            hr = 0x80070000 | (code & 0xFFFF);   // a Win32 code
        text = hresult_text(hr);
        return !text.empty();
    }
    case error_kind_winhttp:
        text = winhttp_error_text(code);
        return !text.empty();
    default:
        text.clear();
        return false;
    }
}

std::u16string system_error_text(uint32_t code, uint32_t kind)
{
    // Looking up messages can change the thread's last error, so it is saved here and put back
    // once the result is built.
    const uint32_t saved = win::get_last_error();
    std::u16string text, result;
    bool found = false;
    for (uint16_t language : language_order) {
        if (!format_system_message(code, language, text, kind)) continue;
        result = language ? text : format(u"%?. %?", format(u"Error %u", code), text);
        found = true;
        break;
    }
    if (!found) result = format(u"Error %u", code);
    win::set_last_error(saved);
    return result;
}

std::u16string hresult_text(uint32_t hresult)
{
    std::u16string text = hresult_message_table(hresult);
    if (!text.empty()) return text;
    // Facility 7 carries a Win32 code in its low 16 bits: 0x80070002 has no row of its own, so the
    // text for code 2 follows the description in brackets.
    if ((hresult & 0x80000000) && ((hresult >> 16) & 0x1FFF) == 7)
        return hresult_describe(hresult) + u" [" + system_error_text(hresult & 0xFFFF, error_kind_plain) + u"]";
    return hresult_describe(hresult);
}

std::u16string hresult_describe(uint32_t hresult)
{
    std::u16string text = (hresult & 0x80000000) ? u"Error " : u"Result ";
    text += format(u"0x%08x (", hresult);
    if (hresult & 0x40000000) text += u"Second severity bit set, ";
    if (hresult & 0x20000000) text += u"Customer code flag set, ";
    if (hresult & 0x10000000) text += u"Mapped NT status value, ";
    if (hresult & 0x08000000) text += u"Message ID for a display string, ";
    // 13 bits as HRESULT_FACILITY takes them: bit 28 is both a flag above
    // and the facility's top bit.
    const uint32_t facility = (hresult >> 16) & 0x1FFF;
    if (facility) text += u"Facility: " + hresult_facility_name(facility) + u", ";
    text += format(u"Code: %u)", hresult & 0xFFFF);
    return text;
}

}  // namespace cl
#endif
