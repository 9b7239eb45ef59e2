// util_handler.h: "/util", the utility back end of the browser pages: the
// command named by f with its parameters.
#pragma once

#include <string>

#include "common/http_server/mini_http_server.h"

namespace web {

bool util_handler(cl::mini_http_server::req_params& params);

// The reply of a command whose section, key or value the ini files refuse
// because they would read it back as something else (a line break, a ']' in
// a section, a '=' in a key, blanks around a value...); nothing is written.
inline constexpr const char* ini_text_refused = "section, key or value that the ini file would not read back";

// The decimal reading of parameters and ini values: blanks, one sign, digits
// up to the first other character; no digits give 0.
int32_t param_int(const std::string& text);
int64_t param_int64(const std::string& text);

}  // namespace web
