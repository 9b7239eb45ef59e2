// code_page.h: the single-byte code pages the system meets, windows-1252 as
// the ANSI code page and 437 as the OEM code page, as byte/UTF-16 tables.
#pragma once

#include <cstdint>

namespace cl {

// Code page numbers as the callers pass them.
inline constexpr uint32_t cp_acp = 0;        // the system's ANSI code page (1252 here)
inline constexpr uint32_t cp_oemcp = 1;      // the console's OEM code page (437 here)
inline constexpr uint32_t cp_windows_1252 = 1252;
inline constexpr uint32_t cp_ibm_437 = 437;
inline constexpr uint32_t cp_utf8 = 65001;

// A code page whose bytes 0x00 to 0x7F are ASCII and whose upper half maps
// each byte to at most one UTF-16 unit.
struct code_page_table {
    char16_t forward[128];          // bytes 0x80 to 0xFF; '?' where the code page has none
    struct pair {
        char16_t unit;
        uint8_t byte;
    };
    pair reverse[128];              // sorted by unit, `count` in use
    uint32_t count;
};

// The table of a single-byte code page, or null when it is not one of ours
// (UTF-8 is no table: it goes through the UTF-8 codec).
const code_page_table* code_page_of(uint32_t code_page);

// One byte to its UTF-16 unit.
inline char16_t code_page_unit(const code_page_table& t, unsigned char b)
{
    return b < 0x80 ? char16_t(b) : t.forward[b - 0x80];
}

// One UTF-16 unit to its byte; '?' for a unit the code page lacks.
char code_page_byte(const code_page_table& t, char16_t u);

}  // namespace cl
