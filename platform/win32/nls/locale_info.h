// locale_info.h: GetLocaleInfoW of the Win32 stand-in: the display name of a
// language id (LOCALE_SLANGUAGE) from a fixed table of English names; the
// ANSI code pages.
#pragma once

#include <cstdint>

namespace win {

inline constexpr uint32_t locale_slanguage = 0x00000002;

// Writes the value with its NUL into data and returns its length in units,
// NUL included; with size 0 only returns the length needed. 0 with the last
// error error_invalid_parameter for an unknown id or kind and with
// error_insufficient_buffer when size is too small.
int get_locale_info_w(uint32_t locale, uint32_t lc_type, char16_t* data, int size);

// The code page of GetCPInfoExW for CP_ACP and CP_THREAD_ACP: this machine's
// ANSI code page, 1252 (its language is 0409), for the system and every
// thread alike.
inline constexpr uint32_t system_ansi_code_page = 1252;
inline uint32_t ansi_code_page() { return system_ansi_code_page; }
inline uint32_t thread_ansi_code_page() { return system_ansi_code_page; }

}  // namespace win
