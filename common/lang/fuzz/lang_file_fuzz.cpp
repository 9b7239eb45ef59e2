// lang_file_fuzz.cpp: any bytes as a language file, loaded for two wanted
// languages and probed: the parser's limits hold (no identifier, text or
// language list past its bound) and every stored text can be looked up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/lang/ml.h"
#include "common/lang/notranslate.h"
#include "common/trace/tracer.h"
#include "platform/machine/test_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One machine for the whole run, removed when the run ends (the fuzzer
    // leaves through exit, which destroys it).
    static machine::test_root root;
    static bool quiet = (cl::tracer_disable(&cl::error_tracer), true);
    (void)quiet;
    std::ofstream(root.path() / "c" / "fuzz.txt", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    cl::ML engine;
    engine.max_text_length = 512;   // smaller bounds, so that inputs reach them
    engine.max_identifier_length = 16;
    cl::ml_language_list languages;
    if (!engine.load(u"C:\\fuzz.txt", {0x407, 0x409}, languages, false, nullptr, false)) std::abort();
    for (const auto& [id, s] : engine.strings) {
        // Stripping tags and a marker only shortens a text.
        if (id.empty() || id.size() > 16 || s.text.size() > 512) std::abort();
        if (s.language_id != 0x407 && s.language_id != 0x409) std::abort();
        std::u16string again = s.text;
        cl::strip_notranslate_tags(again);
        uint32_t language = 0;
        bool machine = false;
        engine.set_variable(u"p", u"%p");
        (void)engine.lookup(id, language, machine);
        if (language != s.language_id) std::abort();
    }
    for (const cl::ml_language& l : languages.languages)
        if (l.ids.empty() || l.ids.size() > size) std::abort();
    cl::ml_language_list probed;
    if (!cl::ml_probe_file(u"C:\\fuzz.txt", probed) || probed.languages.size() != languages.languages.size())
        std::abort();
    return 0;
}
