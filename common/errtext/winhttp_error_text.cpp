// winhttp_error_text.cpp: the table of WinHTTP error sentences, kept as ASCII
// and widened with the ANSI code page.
#include "common/errtext/winhttp_error_text.h"

#if !KORVALUNE_KERNEL
#include <algorithm>
#include <iterator>

#include "common/format/format.h"
#include "common/text/convert.h"

namespace cl {
namespace {

// Turns a WinHTTP error code into an English sentence by a binary search in a constant table. A
// code with a row gets that row's sentence, another code in the WinHTTP range gets a numbered
// text, and the rest get an empty string that leaves the wording to the caller. The lookup changes
// no shared state and needs no setup. None of it is built into the driver.
struct error_row {
    // The search key: rows must stay in ascending order of it, or the binary search can miss a row
    // that is there.
    uint32_t code;
    // Plain ASCII, so that widening gives the same sentence whichever ANSI code page is in force.
    const char* text;
};

// Sorted by code.
constexpr error_row rows[] = {
    {12001, "No more handles could be generated at this time."},
    {12002, "The request has timed out."},
    {12004, "An internal error has occurred."},
    {12005, "The URL is invalid."},
    {12006, "The URL specified a scheme other than \"http:\" or \"https:\"."},
    {12007, "The server name cannot be resolved."},
    {12009, "A request to WinHttpQueryOption or WinHttpSetOption specified an invalid option value."},
    {12011, "The requested option cannot be set, only queried."},
    {12012, "The WinHTTP function support is being shut down or unloaded."},
    {12015, "The login attempt failed."},
    {12017, "The operation was canceled, usually because the handle on which the request was operating was closed "
            "before the operation completed."},
    {12018, "The type of handle supplied is incorrect for this operation."},
    {12019, "The requested operation cannot be carried out because the handle supplied is not in the correct "
            "state."},
    {12029, "The connection to the server failed."},
    {12030, "The connection with the server has been reset or terminated, or an incompatible SSL protocol was "
            "encountered."},
    {12032, "The WinHTTP function failed. The desired function can be retried on the same request handle."},
    {12037, "The SSL certificate date that was received from the server is bad. The certificate is expired."},
    {12038, "The SSL certificate common name (host name field) is incorrect."},
    {12044, "The server requests client authentication."},
    {12045, "The application is attempting to check the revocation status of a certificate whose authority is "
            "not known."},
    {12057, "Indicates that revocation cannot be checked because the revocation server was offline."},
    {12100, "The requested operation cannot complete because the handle is not in the correct state: the request "
            "has not been sent."},
    {12101, "The requested operation cannot complete because the handle is not in the correct state: the "
            "request has already been sent."},
    {12102, "The requested operation cannot complete because the handle is not in the correct state: the "
            "response has not been received."},
    {12103, "The requested operation cannot complete because the handle is not in the correct state: the "
            "request has already been sent."},
    {12150, "The requested header cannot be located."},
    {12152, "The server response cannot be parsed."},
    {12153, "The header information is in an invalid format."},
    {12154, "The request for a header is not valid."},
    {12155, "The header could not be added because it already exists."},
    {12156, "The redirection failed because either the scheme changed or all attempts made to redirect failed "
            "(default is five attempts)."},
    {12157, "An error occurred in the Secure Channel support."},
    {12166, "An error occurred executing the script code in the Proxy Auto-Configuration (PAC) file."},
    {12167, "The PAC file cannot be downloaded."},
    {12169, "A certificate is invalid."},
    {12170, "A certificate has been revoked."},
    {12172, "WinHTTP is not supported in this context."},
    {12175, "One or more errors were found in the Secure Sockets Layer (SSL) certificate sent by the server."},
    {12178, "The URL does not require a proxy."},
    {12179, "The server certificate has a wrong usage."},
    {12180, "Unable to discover the URL of the Proxy Auto-Configuration (PAC) file."},
    {12181, "The size of the data sent in the request is not supported."},
    {12182, "The header size sent by the server exceeds the limit."},
    {12183, "The size of the response drained by the server exceeds the limit."},
    {12184, "The context for the SSL client certificate does not have a private key associated with it."},
    {12185, "The SSL client certificate was not found."},
    {12186, "The client certificate has no private key."},
};
// Adding or dropping a row means changing this number too. The check covers the count only, so a
// row put in the wrong place still compiles.
static_assert(std::size(rows) == 47);

}  // namespace

// This is the strong definition; when the weak one with the same signature is linked in as well,
// the linker takes this one.
std::u16string winhttp_error_text(uint32_t code)
{
    // Finds the first row whose code is not below the wanted one, which need not be a match: 12003
    // lands on the row of 12004.
    auto it = std::lower_bound(std::begin(rows), std::end(rows), code,
                               [](const error_row& r, uint32_t c) { return r.code < c; });
    // The end test has to come first, because a code above the last row, such as 12190, leaves
    // nothing to dereference.
    if (it != std::end(rows) && it->code == code)
        return to_wide(cp_acp, std::string(it->text));
    // The range is wider than the table, whose rows run from 12001 to 12186, and includes both
    // ends. So 12000, 12003 and 12192 get the numbered text, while 12193 does not.
    if (code >= 12000 && code <= 12192)
        return format(u"WinHttp error %u.", code);
    // Empty means that the code is not known here; system_error_text then falls back to its own
    // form, as in "Error 12193".
    return {};
}

}  // namespace cl
#endif
