// convert.h: text conversions between narrow text in a code page (ANSI, OEM,
// UTF-8) and UTF-16, as strings and into callers' fixed buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/code_page.h"
#include "common/text/utf8.h"

namespace cl {

// Every conversion works at any IRQL. The driver's build reads and writes all
// narrow text in the ANSI code page and ignores the code-page argument; the
// programs' build honours cp_acp, cp_oemcp (and 1252, 437) and cp_utf8. An
// unknown code page gives the empty result. A byte or character the code page
// lacks becomes '?'.

std::u16string to_wide(uint32_t code_page, const std::string& text);     // embedded NULs included
std::u16string to_wide(const std::string& text);                         // ANSI
std::u16string to_wide_sz(uint32_t code_page, const char* text);         // null gives ""
std::u16string to_wide_n(uint32_t code_page, const char* text, uint32_t length);

std::string to_multibyte(uint32_t code_page, const std::u16string& text);
std::string to_multibyte(const std::u16string& text);                    // ANSI
std::string to_multibyte_sv(uint32_t code_page, std::u16string_view text);
std::string to_multibyte_sz(uint32_t code_page, const char16_t* text);    // null gives ""
std::string to_multibyte_n(uint32_t code_page, const char16_t* text, uint32_t count);

// Into a caller's buffer, always in the ANSI code page. count -1 means the
// NUL-terminated text and its NUL. size 0 only measures. A text longer than
// the buffer fails with 0, or with truncate set fills the buffer and returns
// its size. Returns the units (bytes) written; 0 on failure.
int to_multibyte_buf(const char16_t* text, int count, char* buffer, int size, bool truncate);
int to_wide_buf(const char* text, int count, char16_t* buffer, int size, bool truncate);
// The driver's names for the same two operations.
int wide_to_multibyte_kernel(const char16_t* text, int count, char* buffer, int size, bool truncate);
int multibyte_to_wide_kernel(const char* text, int count, char16_t* buffer, int size, bool truncate);

// NUL-terminated text into a buffer of size units, always NUL-terminated (cut
// to fit). A null buffer or size 0 leaves the buffer untouched; a null text
// stores the empty string. Returns the buffer.
char* to_multibyte_cbuf(char* buffer, const char16_t* text, int size);
char16_t* to_wide_cbuf(char16_t* buffer, const char* text, int size);

// Console text: ANSI and OEM code pages. The results end at the text's first NUL.
std::string ansi_to_oem(const std::string& text);
std::string wstring_to_oem(const std::u16string& text);
std::string oem_to_ansi(const std::string& text);

}  // namespace cl
