// message_box.h: MessageBoxW for programs without a screen: every box is
// appended to "message_boxes.log" in the machine root. Its answer is the
// next line of "message_box_script" there (one decimal button id per box,
// taken out as it is used), else "message_box_answer" (one id for every
// box), else the safe one: OK for an OK box, No for a yes/no box. When the
// program's standard error is a terminal, the box is also one line there.
#pragma once

#include <cstdint>

namespace win {

inline constexpr uint32_t mb_ok = 0x0;
inline constexpr uint32_t mb_yesno = 0x4;
inline constexpr uint32_t mb_iconerror = 0x10;
inline constexpr int32_t idok = 1;
inline constexpr int32_t idyes = 6;
inline constexpr int32_t idno = 7;

// The record is a line "box <type as 0x%08x> answer <id> title <caption>",
// the text (its first 16 KiB), and a line holding a single ".". A record
// the file holds already is not added again; a file that would pass 256
// KiB is moved aside to "message_boxes.log.1" first (replacing the one
// moved before), so the records take at most twice that.
int32_t message_box_w(void* owner, const char16_t* text, const char16_t* caption, uint32_t type);

}  // namespace win
