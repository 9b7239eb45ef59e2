// util_handler.h: "/util", the utility back end of the browser pages: the
// command named by f with its parameters.
#pragma once

#include <string>

#include "common/http_server/mini_http_server.h"

namespace web {

bool util_handler(cl::mini_http_server::req_params& params);

// The decimal reading of parameters and ini values: blanks, one sign, digits
// up to the first other character; no digits give 0.
int32_t param_int(const std::string& text);
int64_t param_int64(const std::string& text);

}  // namespace web
