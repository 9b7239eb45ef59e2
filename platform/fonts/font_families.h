// font_families.h: EnumFontFamiliesExW over the fonts the machine has: a
// face is there when fontconfig lists a family of exactly that name (no
// substitute, no alias).
#pragma once

#include <cstdint>

namespace gui {

inline constexpr uint8_t default_charset = 1;
inline constexpr uint32_t lf_facesize = 32;

// LOGFONTW with the fields the enumeration reads.
struct logfont_w {
    int32_t height = 0, width = 0, escapement = 0, orientation = 0, weight = 0;
    uint8_t italic = 0, underline = 0, strike_out = 0, charset = 0;
    uint8_t out_precision = 0, clip_precision = 0, quality = 0, pitch_and_family = 0;
    char16_t face_name[lf_facesize] = {};
};

// Called once per matching family with its description; a zero answer ends
// the enumeration. The text metrics and font type are not kept here: the
// callback gets null for the metrics and 4 (TrueType) as the type.
using font_enum_proc = int32_t (*)(const logfont_w* font, const void* metrics, uint32_t font_type, intptr_t param);

// Every family when the face name is empty, else the families of that name
// (compared without regard to case). The device context is accepted and
// not read: every device here shows the same fonts. The result is the
// callback's last answer, 1 when it was never called.
int32_t enum_font_families_ex_w(void* device_context, const logfont_w* font, font_enum_proc callback, intptr_t param,
                                uint32_t flags);

}  // namespace gui
