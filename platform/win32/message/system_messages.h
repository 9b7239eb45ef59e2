// system_messages.h: the system's message table (FormatMessageW from the
// system) with the texts of the Win32 and Winsock errors this machine has,
// in English; further messages can be installed, as a language pack or a
// message resource adds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace win {

inline constexpr uint32_t format_message_allocate_buffer = 0x0100;
inline constexpr uint32_t format_message_ignore_inserts = 0x0200;
inline constexpr uint32_t format_message_from_system = 0x1000;
inline constexpr uint32_t error_mr_mid_not_found = 317;
inline constexpr uint32_t error_resource_lang_not_found = 15100;

inline constexpr uint16_t lang_neutral = 0;
inline constexpr uint16_t lang_english_us = 0x0409;

// The system text of a code in a language, as the system gives it (ending
// in CR LF). Language 0 is the system's own search order: US English, then
// any other language that has the code. Returns the length, 0 with the last
// error when there is no text: error_mr_mid_not_found for an unknown code,
// error_resource_lang_not_found when only other languages have it.
// Only format_message_from_system is served; inserts are never expanded.
uint32_t format_message_w(uint32_t flags, uint32_t code, uint16_t language, std::u16string& text);

// Installs a message for the process (the text as FormatMessageW returns it).
void add_system_message(uint32_t code, uint16_t language, std::u16string_view text);
void remove_system_message(uint32_t code, uint16_t language);

}  // namespace win
