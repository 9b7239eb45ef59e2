// environment.h: ExpandEnvironmentStringsW over the environment a Windows
// program finds: SystemRoot, windir, ProgramData, USERPROFILE, APPDATA,
// LOCALAPPDATA, TEMP and TMP name the machine root's folders, ComSpec its
// command interpreter; other names come from the host's environment.
// GetEnvironmentVariableW and SetEnvironmentVariableW work on the host's
// environment of the process, which the processes it starts later inherit.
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

inline constexpr uint32_t error_envvar_not_found = 203;

// The host variable's value (names compare without regard to case): its
// length when it fits into size characters with its NUL, else the size
// needed with the NUL (nothing written); 0 with error 203 when it is not set.
uint32_t get_environment_variable_w(const char16_t* name, char16_t* buffer, uint32_t size);
// Sets the variable (null value: removes it); an existing name keeps its
// spelling. False with error 87 for a name that is empty or holds "=".
bool set_environment_variable_w(const char16_t* name, const char16_t* value);

}  // namespace win
