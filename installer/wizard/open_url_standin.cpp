// open_url_standin.cpp: the traced request to open a target.
#include "installer/wizard/open_url_standin.h"

#include <string>

#include "common/format/format.h"
#include "common/trace/tracer.h"

namespace setup {

bool open_url(std::u16string_view target, bool trace)
{
    if (trace) cl::trace_write(&cl::msg_tracer, cl::format("open url \"%?\"", std::u16string(target)));
    return false;
}

}  // namespace setup
