// hta_page_standin.cpp: the page request written to the log.
#include "installer/main/hta_page_standin.h"

#include <string>

#include "common/format/tformat.h"

namespace setup {

bool run_hta_page(std::u16string_view program_dir, std::u16string_view page)
{
    cl::trace_format(&cl::msg_tracer, "run_hta_page \"%?%?\"\n", std::u16string(program_dir), std::u16string(page));
    return true;
}

}  // namespace setup
