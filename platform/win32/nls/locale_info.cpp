// locale_info.cpp: the language names behind get_locale_info_w; the languages
// are those the system's language tags know.
#include "platform/win32/nls/locale_info.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/win_error.h"

namespace win {

namespace {

// Turns a language id into its English display name through a binary search in a constant table.
// The look-up, the check of the arguments and the size query come before anything is written, so a
// failed call leaves the caller's buffer untouched. Failures return 0 and set the last error,
// while a successful call returns a length of at least 1 and leaves the last error alone. New
// entries must go in at their place by id, or the search can miss them and their neighbours.
struct language_name {
    uint16_t id;
    const char16_t* name;
};

// Sorted by id.
constexpr language_name names[] = {
    {0x0401, u"Arabic (Saudi Arabia)"}, {0x0402, u"Bulgarian (Bulgaria)"},
    {0x0404, u"Chinese (Traditional, Taiwan)"}, {0x0405, u"Czech (Czech Republic)"},
    {0x0406, u"Danish (Denmark)"}, {0x0407, u"German (Germany)"}, {0x0408, u"Greek (Greece)"},
    {0x0409, u"English (United States)"}, {0x040A, u"Spanish (Spain, Traditional Sort)"},
    {0x040B, u"Finnish (Finland)"}, {0x040C, u"French (France)"}, {0x040D, u"Hebrew (Israel)"},
    {0x040E, u"Hungarian (Hungary)"}, {0x040F, u"Icelandic (Iceland)"}, {0x0410, u"Italian (Italy)"},
    {0x0411, u"Japanese (Japan)"}, {0x0412, u"Korean (Korea)"}, {0x0413, u"Dutch (Netherlands)"},
    {0x0414, u"Norwegian, Bokm\u00e5l (Norway)"}, {0x0415, u"Polish (Poland)"},
    {0x0416, u"Portuguese (Brazil)"}, {0x0418, u"Romanian (Romania)"}, {0x0419, u"Russian (Russia)"},
    {0x041A, u"Croatian (Croatia)"}, {0x041B, u"Slovak (Slovakia)"}, {0x041C, u"Albanian (Albania)"},
    {0x041D, u"Swedish (Sweden)"}, {0x041E, u"Thai (Thailand)"}, {0x041F, u"Turkish (Turkey)"},
    {0x0421, u"Indonesian (Indonesia)"}, {0x0422, u"Ukrainian (Ukraine)"},
    {0x0423, u"Belarusian (Belarus)"}, {0x0424, u"Slovenian (Slovenia)"}, {0x0425, u"Estonian (Estonia)"},
    {0x0426, u"Latvian (Latvia)"}, {0x0427, u"Lithuanian (Lithuania)"}, {0x0429, u"Persian (Iran)"},
    {0x042A, u"Vietnamese (Vietnam)"}, {0x042B, u"Armenian (Armenia)"},
    {0x042C, u"Azerbaijani (Latin, Azerbaijan)"}, {0x042F, u"Macedonian (North Macedonia)"},
    {0x0436, u"Afrikaans (South Africa)"}, {0x0437, u"Georgian (Georgia)"}, {0x0439, u"Hindi (India)"},
    {0x043E, u"Malay (Malaysia)"}, {0x043F, u"Kazakh (Kazakhstan)"}, {0x0440, u"Kyrgyz (Kyrgyzstan)"},
    {0x0442, u"Turkmen (Turkmenistan)"}, {0x0443, u"Uzbek (Latin, Uzbekistan)"},
    {0x046E, u"Luxembourgish (Luxembourg)"}, {0x046F, u"Greenlandic (Greenland)"},
    {0x0804, u"Chinese (Simplified, PRC)"}, {0x0807, u"German (Switzerland)"},
    {0x0809, u"English (United Kingdom)"}, {0x080A, u"Spanish (Mexico)"}, {0x080C, u"French (Belgium)"},
    {0x0810, u"Italian (Switzerland)"}, {0x0813, u"Dutch (Belgium)"}, {0x081A, u"Serbian (Latin)"},
    {0x0843, u"Uzbek (Cyrillic, Uzbekistan)"}, {0x0C07, u"German (Austria)"},
    {0x0C09, u"English (Australia)"}, {0x0C0C, u"French (Canada)"}, {0x0C1A, u"Serbian (Cyrillic)"},
    {0x1007, u"German (Luxembourg)"}, {0x1009, u"English (Canada)"}, {0x100C, u"French (Switzerland)"},
    {0x101A, u"Croatian (Latin, Bosnia and Herzegovina)"}, {0x1407, u"German (Liechtenstein)"},
    {0x1409, u"English (New Zealand)"}, {0x140C, u"French (Luxembourg)"},
    {0x141A, u"Bosnian (Latin, Bosnia and Herzegovina)"}, {0x1809, u"English (Ireland)"},
    {0x180C, u"French (Monaco)"}, {0x181A, u"Serbian (Latin, Bosnia and Herzegovina)"},
    {0x1C09, u"English (South Africa)"}, {0x1C1A, u"Serbian (Cyrillic, Bosnia and Herzegovina)"},
    {0x2009, u"English (Jamaica)"}, {0x201A, u"Bosnian (Cyrillic, Bosnia and Herzegovina)"},
    {0x241A, u"Serbian (Latin, Serbia)"}, {0x281A, u"Serbian (Cyrillic, Serbia)"},
    {0x2C1A, u"Serbian (Latin, Montenegro)"}, {0x301A, u"Serbian (Cyrillic, Montenegro)"},
    {0x4009, u"English (India)"}, {0xC009, u"English (United States)"},
};

}  // namespace

// The id is compared at its full 32 bits against 16-bit table ids, so a locale with anything set
// in the high word is unknown.
int get_locale_info_w(uint32_t locale, uint32_t lc_type, char16_t* data, int size)
{
    // Finds the first entry whose id is not below the one asked for, which need not be equal:
    // 0x0403 lands on 0x0404.
    const auto* it = std::lower_bound(std::begin(names), std::end(names), locale,
                                      [](const language_name& n, uint32_t id) { return n.id < id; });
    // The end test must stand before the read of the entry, since an id above 0xC009 gives the end
    // iterator.
    if (lc_type != locale_slanguage || it == std::end(names) || it->id != locale || size < 0) {
        set_last_error(error_invalid_parameter);
        return 0;
    }
    std::u16string_view name = it->name;
    // Counts UTF-16 units with the NUL: "German (Germany)" has 16, so 17 are needed.
    const int needed = int(name.size()) + 1;
    // Comes before the null check, so a size query may pass a null buffer.
    if (size == 0)
        return needed;
    // There is no partial copy: a buffer one unit short fails like an empty one.
    if (size < needed || data == nullptr) {
        set_last_error(error_insufficient_buffer);
        return 0;
    }
    std::copy(name.begin(), name.end(), data);
    // The view's length leaves out the NUL, so it is written separately, at index needed - 1.
    data[name.size()] = u'\0';
    return needed;
}

}  // namespace win
