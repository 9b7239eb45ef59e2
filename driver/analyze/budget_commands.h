// budget_commands.h: the budget words of the analysis commands.
#pragma once

#include <string_view>

namespace cl {
class tracer;
}
class ts_analyze;

// True when the word was a budget word and its reply is written.
bool budget_command(ts_analyze& layer, std::u16string_view word, const char16_t* args, cl::tracer* out);
