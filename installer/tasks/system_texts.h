// system_texts.h: small system services of setup: restarting the machine,
// the version of a system library, emptying the DNS cache, the text of an
// error code and the local time for the log.
#pragma once

#include <cstdint>
#include <string>

namespace setup {

// Enables the shutdown privilege and asks for a restart; a trace line
// either way.
bool system_reboot();
// major * 100 + minor from the library's DllGetVersion; 0 (asked again next
// time) without one. Answers are kept per name as given.
uint32_t get_dll_version(const std::string& name);
void flush_dns_cache();
// The system's text for an error in the default language, without trailing
// blanks, or "0x%08x" when it has none; the thread's last error is kept.
std::u16string last_error_text(uint32_t code, uint32_t kind = 0);
// "2024-03-07 09:05:02.045".
std::string local_time_text();

}  // namespace setup
