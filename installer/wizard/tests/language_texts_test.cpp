// language_texts_test.cpp: every language text that setup's sources ask for
// is defined by the language file the package ships.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/lang/tests/ml_key_scan.h"

namespace {

TEST(language_texts, the_shipped_language_file_holds_every_text_setup_asks_for)
{
    const std::filesystem::path source = SOURCE_DIR;
    const std::vector<ml_key_scan::asked> asked =
        ml_key_scan::keys_asked(ml_key_scan::program_sources({source / "installer"}));
    // The scan finds the texts of a page table, of a variable and of a
    // function that hands its key on.
    for (const char* key : {"finish_head_ok", "virtual_wifi_error_get_cons", "task_stop_daemon", "welcome_line"})
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.key == key; })) << key;
    for (const ml_key_scan::asked& a :
         ml_key_scan::missing_from(asked, source / "installer/package/setupml.txt", {"translator_name", "translator_msg"}))
        ADD_FAILURE() << "setupml.txt lacks \"" << a.key << "\", asked for at " << a.place;
}

}  // namespace
