// language_tags.cpp: the table of language tags by language id and the
// look-up with its primary-language fallbacks.
#include "common/lang/language_tags.h"

#if !KORVALUNE_KERNEL

#include "common/lang/ml.h"

namespace cl {

namespace {

// Turns Windows language ids into short tags. The constructor copies the constant table into an
// ordered map, and language_table keeps one such record for the whole process. tag_of goes from
// the exact id to ever looser matches within the same primary language, and current applies it to
// the system's language.
struct tag_pair {
    uint16_t id;
    const char16_t* tag;
};

// The order of the rows has no effect, since the map sorts them by id.
constexpr tag_pair table[] = {
    {0x0401, u"ar"},         {0x0402, u"bg"},         {0x0404, u"zh-tw"},      {0x0405, u"cs"},
    {0x0406, u"da"},         {0x0407, u"de"},         {0x0408, u"el"},         {0x0409, u"en"},
    {0x040A, u"es"},         {0x040B, u"fi"},         {0x040C, u"fr"},         {0x040D, u"he"},
    {0x040E, u"hu"},         {0x040F, u"is"},         {0x0410, u"it"},         {0x0411, u"ja"},
    {0x0412, u"ko"},         {0x0413, u"nl"},         {0x0414, u"no"},         {0x0415, u"pl"},
    {0x0416, u"pt-br"},      {0x0418, u"ro"},         {0x0419, u"ru"},         {0x041A, u"sr"},
    {0x041B, u"sk"},         {0x041C, u"sq"},         {0x041D, u"sv"},         {0x041E, u"th"},
    {0x041F, u"tr"},         {0x0421, u"id"},         {0x0422, u"uk"},         {0x0423, u"be"},
    {0x0424, u"sl"},         {0x0425, u"et"},         {0x0426, u"lv"},         {0x0427, u"lt"},
    {0x0429, u"fa"},         {0x042A, u"vi"},         {0x042B, u"hy"},         {0x042C, u"az"},
    {0x042F, u"mk"},         {0x0436, u"af"},         {0x0437, u"ka"},         {0x0439, u"hi"},
    {0x043E, u"ms"},         {0x043F, u"kk"},         {0x0440, u"ky"},         {0x0442, u"tk"},
    {0x0443, u"uz-latn"},    {0x046E, u"lb"},         {0x046F, u"kl"},         {0x0804, u"zh-cn"},
    {0x0807, u"de-ch"},      {0x0809, u"en-gb"},      {0x080A, u"es-mx"},      {0x080C, u"fr-be"},
    {0x0810, u"it-ch"},      {0x0813, u"nl-be"},      {0x081A, u"sr-latn"},    {0x0843, u"uz-cyrl"},
    {0x0C07, u"de-at"},      {0x0C09, u"en-au"},      {0x0C0C, u"fr-ca"},      {0x0C1A, u"sr-cyrl"},
    {0x1007, u"de-lu"},      {0x1009, u"en-ca"},      {0x100C, u"fr-ch"},      {0x101A, u"hr-ba-latn"},
    {0x1407, u"de-li"},      {0x1409, u"en-nz"},      {0x140C, u"fr-lu"},      {0x141A, u"bs-ba-latn"},
    {0x1809, u"en-ie"},      {0x180C, u"fr-mc"},      {0x181A, u"sr-ba-latn"}, {0x1C09, u"en-za"},
    {0x1C1A, u"sr-ba-cyrl"}, {0x2009, u"en-jm"},      {0x201A, u"bs-ba-cyrl"}, {0x241A, u"sr-cs-latn"},
    {0x281A, u"sr-cs-cyrl"}, {0x2C1A, u"sr-me-latn"}, {0x301A, u"sr-me-cyrl"}, {0x4009, u"en-in"},
    {0xC009, u"en-us"},
};

// The low ten bits of a language id name the primary language.
constexpr uint16_t primary_mask = 0x03FF;

}  // namespace

language_tags::language_tags()
{
    // emplace keeps the first entry, so a later row with a repeated id would be ignored.
    for (const tag_pair& p : table)
        tags.emplace(p.id, p.tag);
}

language_tags language_tags_init()
{
    return language_tags();
}

const language_tags& language_table()
{
    // Built on the first call, and only once even when several threads arrive together. It is
    // const, so callers can share the reference without a lock.
    static const language_tags table = language_tags_init();
    return table;
}

bool language_tags::tag_of(uint16_t id, std::u16string& tag) const
{
    // The exact id comes first so that regional tags win: 0x0809 gives "en-gb" and not "en".
    if (auto it = tags.find(id); it != tags.end()) {
        tag = it->second;
        return true;
    }
    // For example 0x0C0A has no row; its low ten bits are 0x000A, and with 0x0400 added it finds
    // 0x040A, "es".
    if (auto it = tags.find(uint16_t((id & primary_mask) | 0x0400)); it != tags.end()) {
        tag = it->second;
        return true;
    }
    // The map runs in ascending order, so the lowest id of the primary language wins. An id such
    // as 0x045E matches nothing and ends in false.
    for (const auto& [other, text] : tags) {
        if ((other & primary_mask) == (id & primary_mask)) {
            tag = text;
            return true;
        }
    }
    return false;
}

std::u16string language_tags::current() const
{
    // Set before the look-up because tag_of leaves the tag alone when it fails; its result can
    // then be ignored.
    std::u16string tag = default_tag;
    tag_of(system_language_id(), tag);
    return tag;
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
