// text.h: UTF-16 names as the machine sees them: conversion to and from the
// host's UTF-8 file names, the upper-case folding that name matching uses,
// and the host's mark on the path of a deleted program file.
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

// The host puts " (deleted)" behind the path of a process's program or
// mapped file (a /proc link or maps line) that was deleted after it was
// opened; the platform names such a file as it was. True when the mark was
// there, and it is taken off.
bool strip_deleted_mark(std::string& host_path) noexcept;

}  // namespace machine
