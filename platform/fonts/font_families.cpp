// font_families.cpp: the font families of fontconfig's configuration.
#include "platform/fonts/font_families.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/text.h"

namespace gui {
namespace {

// Each family name once, in fontconfig's order.
std::vector<std::u16string> family_names()
{
    // A configuration of its own for each question, freed after it: fontconfig's
    // process-wide one would live until exit. Loading is not thread-safe.
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::u16string> names;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return names;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = pattern && objects ? FcFontList(config, pattern, objects) : nullptr;
    for (int i = 0; set && i < set->nfont; ++i) {
        FcChar8* family = nullptr;
        for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n) {
            std::u16string name;
            machine::to_utf16(reinterpret_cast<const char*>(family), name);
            bool known = false;
            for (const std::u16string& k : names) known = known || k == name;
            if (!known) names.push_back(name);
        }
    }
    if (set) FcFontSetDestroy(set);
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return names;
}

}  // namespace

int32_t enum_font_families_ex_w(void*, const logfont_w* font, font_enum_proc callback, intptr_t param, uint32_t)
{
    if (!font || !callback) return 0;
    size_t length = 0;
    while (length < lf_facesize && font->face_name[length]) ++length;
    const std::u16string wanted(font->face_name, length);
    int32_t answer = 1;
    for (const std::u16string& name : family_names()) {
        // Face names hold at most 31 characters: a longer family answers to its first 31.
        if (!wanted.empty() && !machine::names_equal(name.substr(0, lf_facesize - 1), wanted)) continue;
        logfont_w found = *font;
        const size_t n = std::min<size_t>(name.size(), lf_facesize - 1);
        std::fill(std::begin(found.face_name), std::end(found.face_name), u'\0');
        std::copy(name.begin(), name.begin() + ptrdiff_t(n), found.face_name);
        answer = callback(&found, nullptr, 4, param);
        if (answer == 0) break;
    }
    return answer;
}

}  // namespace gui
