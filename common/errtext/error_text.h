// error_text.h: the texts of error codes: a Win32 or Winsock error as a
// short line, the best text of any system code (system messages in English,
// then German, then the system's own language, with built-in English tables
// for RAS, HRESULT and WinHTTP codes), and HRESULTs with their fields.
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

// Which built-in table stands in after the RAS table when the system has no
// English text: none, HRESULTs (Win32 and Setup API codes mapped), WinHTTP.
enum error_kind : uint32_t { error_kind_plain = 0, error_kind_hresult = 1, error_kind_winhttp = 2 };

// "Error <code>: <system text with its CR LF>" or "Error <code>\n"; with a
// non-empty prefix, "<prefix>: " in front.
std::u16string error_text_w(uint32_t code, const char16_t* prefix = nullptr);
std::string error_text(uint32_t code, const char* prefix = nullptr);   // ANSI

// The system text in one language, trailing white space dropped; for an
// English language the built-in tables stand in. True when text holds one.
bool format_system_message(uint32_t code, uint16_t language, std::u16string& text, uint32_t kind);
// The first text found in the fixed language order; "Error %u. <text>" for
// one in the system's own language only; "Error %u" when none has one. The
// thread's last error is kept.
std::u16string system_error_text(uint32_t code, uint32_t kind = error_kind_plain);

std::u16string hresult_text(uint32_t hresult);
// "Error|Result 0x%08x (<flags>Facility: <name>, Code: %u)".
std::u16string hresult_describe(uint32_t hresult);
std::u16string hresult_facility_name(uint32_t facility);
// The built-in tables; empty where they have no row.
std::u16string hresult_message_table(uint32_t hresult);
std::u16string ras_error_table(uint32_t code);

}  // namespace cl
#endif
