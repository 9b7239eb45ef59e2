// language_texts_test.cpp: every language text that the tray program's
// sources ask for is defined by the language file the package ships.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/lang/tests/ml_key_scan.h"

namespace {

TEST(language_texts, the_shipped_language_file_holds_every_text_the_tray_asks_for)
{
    const std::filesystem::path source = SOURCE_DIR;
    const std::vector<ml_key_scan::asked> asked =
        ml_key_scan::keys_asked(ml_key_scan::program_sources({source / "demon"}));
    // The scan finds the texts given to the tray's own wrappers.
    for (const char* key : {"closewindows", "translator", "other_languages"})
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.key == key; })) << key;
    for (const ml_key_scan::asked& a :
         ml_key_scan::missing_from(asked, std::filesystem::path(PACKAGE_DIR) / "varoml.txt",
                                   {"translator_name", "translator_msg"}))
        ADD_FAILURE() << "varoml.txt lacks \"" << a.key << "\", asked for at " << a.place;
}

}  // namespace
