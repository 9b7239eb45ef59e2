// ml_language.cpp: the list of languages that files define, the choice of
// the language to load for a requested id, and loading it into the
// program's engine.
#include "common/lang/ml.h"

#if !KORVALUNE_KERNEL

#include <functional>

#include "common/sysinfo/os_info.h"
#include "common/trace/tracer.h"
#include "platform/win32/nls/locale_info.h"

namespace cl {

namespace {

// The system's name for a language, or empty when it has none.
std::u16string system_language_name(uint16_t id)
{
    // The call without a buffer returns the size to allocate. That size and the count from the
    // second call include the closing NUL, so the resize to written - 1 drops it.
    const int size = win::get_locale_info_w(id, win::locale_slanguage, nullptr, 0);
    if (size <= 0) return {};
    std::u16string name(size_t(size), u'\0');
    const int written = win::get_locale_info_w(id, win::locale_slanguage, name.data(), size);
    if (written <= 0) return {};
    name.resize(size_t(written - 1));
    return name;
}

}  // namespace

uint16_t system_language_id()
{
    os_info record;
    os_info_init(record);
    return uint16_t(record.language_id);
}

void ml_language_list::clear()
{
    languages.clear();
    current_index.reset();
}

// Points into the languages vector, so an add_language that appends, or a clear, can leave the
// pointer dangling. Null until a language has been added or found.
ml_language* ml_language_list::current()
{
    return current_index ? &languages[*current_index] : nullptr;
}

void ml_language_list::add_language(uint16_t id)
{
    for (size_t i = 0; i < languages.size(); ++i) {
        // A language declared again keeps its entry and name but loses its fallbacks, so the
        // #fallback numbers that follow start from 0 again.
        if (!languages[i].ids.empty() && languages[i].ids.front() == id) {
            languages[i].ids.resize(1);
            current_index = i;
            return;
        }
    }
    ml_language language;
    language.ids.push_back(id);
    if (std::u16string name = system_language_name(id); !name.empty()) language.name = std::move(name);
    languages.push_back(std::move(language));
    current_index = languages.size() - 1;
}

uint16_t ml_language_list::find_language(uint16_t id)
{
    const uint16_t s = system_language_id();
    const std::function<bool(uint16_t)> searches[] = {
        [&](uint16_t p) { return p == id; },
        [&](uint16_t p) { return p == s; },
        [&](uint16_t p) { return p == ((s & 0x03FF) | 0x0400); },
        [&](uint16_t p) { return ((p ^ s) & 0x03FF) == 0; },
        [&](uint16_t p) { return p == 0x0409; },
        [&](uint16_t) { return true; },
    };
    // Preference is the outer loop, so a better match late in the list beats a poorer one at its
    // start. With system id 0x0C07 the third search wants 0x0407 (0x0C07 & 0x03FF is 0x0007, then
    // | 0x0400), and the fourth takes any id with the same low ten bits.
    for (const auto& fits : searches) {
        for (size_t i = 0; i < languages.size(); ++i) {
            if (!languages[i].ids.empty() && fits(languages[i].ids.front())) {
                current_index = i;
                return languages[i].ids.front();
            }
        }
    }
    trace_error("No language found in multi language file!\n");
    return 0;
}

bool ml_init_language(uint16_t id, std::u16string_view main_file, std::u16string_view pattern,
                      std::u16string_view product_name, ml_protected_ids protected_ids)
{
    ml_language_list languages;
    if (!ml_list_languages(main_file, pattern, languages)) return false;
    if (languages.find_language(id) == 0) return false;
    // find_language has made its choice current, so current() is not null here. The order of these
    // ids, the language first and then its fallbacks, is the order in which store_string ranks
    // texts.
    const std::vector<uint16_t> wanted = languages.current()->ids;
    if (!ml.load_with_oem(main_file, u"", pattern, wanted, product_name, protected_ids, u"", false)) return false;
    ml.set_p_variable(product_name);
    return true;
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
