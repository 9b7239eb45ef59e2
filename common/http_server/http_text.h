// http_text.h: the reason phrases of status codes and the verb text of a
// received request, as the embedded HTTP server writes and compares them.
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/http/server/http_api.h"

namespace cl {

// "Unknown Response" for a code without a phrase of its own.
const char* http_status_text(int32_t code);
// The verb's name; a verb the API does not know gives its own text with
// letters made upper case and everything but A to Z dropped (m-search:
// MSEARCH); numbers from 20 up give their digits.
std::string http_verb_text(const http_api::http_request_v2& request);

}  // namespace cl
#endif
