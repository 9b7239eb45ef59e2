// hta_page_standin.h: opening a page of the program folder with the HTML
// application host, until the shell's "open" verb is built: the request
// goes to the log and counts as started.
#pragma once

#include <string_view>

namespace setup {

bool run_hta_page(std::u16string_view program_dir, std::u16string_view page);

}  // namespace setup
