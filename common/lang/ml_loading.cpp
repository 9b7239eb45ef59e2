// ml_loading.cpp: which files make up a language and in which order they are
// read (an OEM file first so that its texts win, the main file, then every
// file matching a pattern), and the listing of the languages files define.
#include "common/lang/ml.h"

#if !KORVALUNE_KERNEL

#include <algorithm>

#include "common/format/format.h"
#include "common/ini/ini_file.h"
#include "common/strutil/path.h"
#include "common/trace/tracer.h"
#include "platform/win32/file/file.h"

namespace cl {

namespace {

// The names of the non-directory entries that the pattern matches, each
// after the pattern's directory, in the order of the listing, without the
// main file's name as the caller gave it.
std::vector<std::u16string> pattern_files(std::u16string_view pattern, std::u16string_view main_file)
{
    std::vector<std::u16string> files;
    if (pattern.empty()) return files;
    const std::u16string pattern_text(pattern);
    win::win32_find_data data;
    win::handle find = win::find_first_file_w(pattern_text.c_str(), &data);
    if (find == win::invalid_find_handle) return files;
    std::u16string dir, name;
    split_path(pattern, dir, name);
    add_backslash(dir);
    do {
        const std::u16string found = data.file_name;
        if ((data.file_attributes & win::file_attribute_directory) != 0 || found == main_file) continue;
        files.push_back(dir + found);
    } while (win::find_next_file_w(find, &data));
    win::find_close(find);
    return files;
}

}  // namespace

bool ML::load_file(std::u16string_view file_name, const std::vector<uint16_t>& wanted,
                   ml_protected_ids protected_ids, bool raw)
{
    if (wanted.empty()) return false;
    language_id = wanted.front();
    ml_language_list languages;
    const bool loaded = load(file_name, wanted, languages, false, protected_ids, raw);
    const ml_language* current = languages.current();
    charset = current != nullptr ? current->charset : 0;
    if (loaded) build_web_urls();
    return loaded;
}

bool ML::load_with_oem(std::u16string_view main_file, std::u16string_view oem_file, std::u16string_view pattern,
                       const std::vector<uint16_t>& wanted, std::u16string_view product_name,
                       ml_protected_ids protected_ids, std::u16string_view ini_file_name, bool raw)
{
    strings.clear();
    if (!oem_file.empty() && !load_file(oem_file, wanted, nullptr, raw))
        trace_msg_w(format(u"Warning: Cannot load OEM ML file '%s'.\n", oem_file));
    if (!load_file(main_file, wanted, nullptr, raw)) {
        trace_msg_w(format(u"Error loading ML file '%s'.\n", main_file));
        return false;
    }
    const std::vector<std::u16string> extra = pattern_files(pattern, main_file);
    if (!extra.empty()) {
        ini_file list;
        if (!ini_file_name.empty()) list.set_file(ini_file_name, false);
        for (const std::u16string& path : extra) {
            // A file named in [files] of the list may set every identifier.
            ml_protected_ids ids = protected_ids;
            std::u16string value;
            if (!ini_file_name.empty() && list.read_string(u"files", path_file_name(path), value) && !value.empty())
                ids = nullptr;
            load_file(path, wanted, ids, raw);
        }
        build_web_urls();
    }
    if (!product_name.empty()) {
        ml_string& product = strings[u"product"];
        product.text = product_name;
        product.language_id = language_id;
        product.machine_translated = false;
        set_p_variable(product_name);
    }
    return true;
}

bool ml_probe_file(std::u16string_view file_name, ml_language_list& languages)
{
    ML probe;
    return probe.load(file_name, {}, languages, true, nullptr, false);
}

bool ml_list_languages(std::u16string_view main_file, std::u16string_view pattern, ml_language_list& languages)
{
    if (!ml_probe_file(main_file, languages)) return false;
    for (const std::u16string& path : pattern_files(pattern, main_file)) {
        ml_language_list found;
        ml_probe_file(path, found);
        for (const ml_language& language : found.languages) {
            if (language.ids.empty()) continue;
            const uint16_t id = language.ids.front();
            const bool known = std::any_of(languages.languages.begin(), languages.languages.end(),
                                           [&](const ml_language& l) { return !l.ids.empty() && l.ids.front() == id; });
            if (known) continue;
            languages.add_language(id);
            ml_language& added = *languages.current();
            added.name = language.name;
            added.ids = language.ids;
            added.charset = language.charset;
            // Texts that only an extra file has fall back on English last.
            if (added.ids.back() != 0x0409) added.ids.push_back(0x0409);
        }
    }
    return true;
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
