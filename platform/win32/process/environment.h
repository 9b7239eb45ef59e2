// environment.h: ExpandEnvironmentStringsW over the environment a Windows
// program finds: SystemRoot, windir, ProgramData, USERPROFILE, APPDATA,
// LOCALAPPDATA, TEMP and TMP name the machine root's folders, ComSpec its
// command interpreter; other names come from the host's environment.
#pragma once

#include <cstdint>
#include <string>

namespace win {

// The variable's value; false when it is not set. Names compare without
// regard to case.
bool environment_variable(std::u16string_view name, std::u16string& value);
// Replaces each "%name%" of a set variable by its value; an undefined one
// and a lone "%" stay as they are. Returns the length of the result with
// its NUL; the text is written only when it fits into size characters.
uint32_t expand_environment_strings_w(const char16_t* source, char16_t* destination, uint32_t size);

}  // namespace win
