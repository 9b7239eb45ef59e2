// http_text.cpp: reason phrases and verb texts.
#include "common/http_server/http_text.h"

#if !KORVALUNE_KERNEL
namespace cl {

// Turns numbers of the HTTP exchange into text: a status code into its reason phrase, and a
// request's verb into the name that the server compares and uses in Digest hashes. The phrases are
// literals, so callers may keep the pointer and must not free it.
const char* http_status_text(int32_t code)
{
    switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authorative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Moved Temporarily";
    case 400: return "Bad Request";
    case 401: return "Authorization Required";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable (encoding)";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timed Out";
    case 409: return "Conflicting Request";
    case 410: return "Gone";
    case 411: return "Content Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Long";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway ";
    case 503: return "Service Unavailable ";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown Response";
    }
}

std::string http_verb_text(const http_api::http_request_v2& request)
{
    // Indexed by the API's verb number, so order and count must match it. Slot 1 stands for a verb
    // known by its text alone; its null must not reach the std::string return.
    static const char* const names[] = {"UNPARSED", nullptr, "INVALID", "OPTIONS", "GET", "HEAD", "POST",
                                        "PUT", "DELETE", "TRACE", "CONNECT", "TRACK", "MOVE", "COPY",
                                        "PROPFIND", "PROPPATCH", "MKCOL", "LOCK", "UNLOCK", "SEARCH"};
    const auto v = uint32_t(request.verb);
    // This bound equals the number of names above and has to grow with the table.
    if (v >= 20) return std::to_string(v);
    if (v != 1) return names[v];
    std::string out;
    // A null text pointer ends the loop at once and gives an empty string.
    for (uint16_t i = 0; request.unknown_verb && i < request.unknown_verb_length; ++i) {
        char c = request.unknown_verb[i];
        // Upper case is made before the filter, or lower-case letters would be dropped: "Foo-1"
        // gives "FOO".
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') out += c;
    }
    return out;
}

}  // namespace cl
#endif
