// inf_dir.h: the INF directory (the first folder of the system's INF search
// path) and the scan that deletes the OEM INF files naming given words;
// velkond's install and setup both link it.
#pragma once

#include <string>
#include <vector>

namespace velkond {

// Provider names of the system's own INF files, lower case: the one they
// were published under before, and the present one of varo6.inf.
inline constexpr char16_t former_provider_name[] = u"tumo software";
inline constexpr char16_t present_provider_name[] = u"tumo";

// DevicePath of HKLM "Software\Microsoft\Windows\CurrentVersion" with
// %SystemRoot% and %windir% expanded; empty when it cannot be read.
std::u16string expand_device_path();
// The INF directory with a trailing backslash, cached until a refresh. The
// first entry of DevicePath when it names a folder of the machine; else
// the Windows folder's "inf" (traced on the error list).
std::u16string get_device_path(bool refresh);

// Deletes every file of the INF directory matching the pattern whose text
// holds every one of the words (ASCII case ignored, each on any line;
// every file for an empty list). With with_pnf, a deleted file that is no
// .pnf takes the .pnf of its base name along. Files that cannot be read stay;
// deletions fail silently.
void oem_inf_cleanup_scan(std::u16string_view pattern, const std::vector<std::u16string>& match, bool with_pnf = false);

}  // namespace velkond
