// text.h: UTF-16 names as the machine sees them: conversion to and from the
// host's UTF-8 file names, and the upper-case folding that name matching uses.
#pragma once

#include <string>
#include <string_view>

namespace machine {

// Strict conversions: false on a lone surrogate, a malformed or overlong
// UTF-8 sequence, or a code point past U+10FFFF; `out` is then unspecified.
bool to_utf8(std::u16string_view text, std::string& out);
bool to_utf16(std::string_view text, std::u16string& out);

// The upper-case form names are compared by: ASCII, Latin-1, Latin
// Extended-A, basic Greek and Cyrillic, full-width Latin letters.
char16_t fold_char(char16_t c) noexcept;
std::u16string fold_name(std::u16string_view name);
bool names_equal(std::u16string_view a, std::u16string_view b) noexcept;

}  // namespace machine
