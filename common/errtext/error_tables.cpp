// error_tables.cpp: the built-in English tables: HRESULT facility names,
// HRESULT messages and RAS error texts (our own short wording of what each
// code means), and the WinHTTP error sentences.
#include "common/errtext/error_text.h"
#include "common/errtext/winhttp_error_text.h"

#if !KORVALUNE_KERNEL
#include <algorithm>
#include <iterator>

#include "common/format/format.h"
#include "common/text/convert.h"

namespace cl {
namespace {

// Turns numeric error codes into built-in English text without asking the system. The text tables
// are arrays of rows sorted by code, and the lookup functions share one binary search, find, over
// them. They differ in what a missing row gives: hresult_message_table returns an empty string so
// that its caller can go on to another source, hresult_facility_name returns the bare number, and
// the RAS and WinHTTP functions return a numbered line inside their code range and an empty string
// outside it. The tables are constant, so the functions can be called in any order.
struct row {
    uint32_t code;
    const char* text;
};

// Rows must stay in ascending order of code, because find searches by halving and a row out of
// place can hide itself or its neighbours. Gaps such as 5, 6 and 26 to 31 are allowed and come out
// as plain numbers in hresult_facility_name.
const row facility_names[] = {
    {0, "None"},
    {1, "Remote Procedure Call (RPC)"},
    {2, "IDispatch"},
    {3, "Structured Storage Interfaces"},
    {4, "Interface Dependent (ITF)"},
    {7, "Win32 API"},
    {8, "Microsoft-defined Interfaces"},
    {9, "Security Support Provider Interface (SSPI)"},
    {10, "OLE Controls"},
    {11, "Certificate Services"},
    {12, "Internet-related APIs"},
    {13, "Media Server APIs"},
    {14, "Microsoft Messaging Queue (MSMQ)"},
    {15, "Setup APIs"},
    {16, "Smart Card"},
    {17, "COM+"},
    {18, "AAF"},
    {19, "URT"},
    {20, "Bandwidth Allocation Control Service (ACS)"},
    {21, "DirectPlay"},
    {22, "UMI"},
    {23, "Side-by-side Components (SxS)"},
    {24, "Windows CE"},
    {25, "HTTP"},
    {32, "Background Copy"},
    {33, "Configuration"},
    {34, "State Management"},
    {35, "Metadirectory Services"},
};

// Sorted by code.
const row hresult_messages[] = {
    {0x00000000, "Success."},
    {0x00000001, "Success. Condition was FALSE."},
    {0x0004A020, "The network configuration change needs a restart to take effect."},
    {0x80004001, "The operation is not implemented."},
    {0x80004002, "The interface is not supported."},
    {0x80004003, "A pointer is not valid."},
    {0x80004004, "The operation was aborted."},
    {0x80004005, "Unspecified failure."},
    {0x8000FFFF, "An unexpected failure happened."},
    {0x80010001, "The call was refused by the callee."},
    {0x80010105, "The server threw an exception."},
    {0x80010106, "The threading mode cannot be changed after it was set."},
    {0x80020003, "The member was not found."},
    {0x80020005, "The types do not match."},
    {0x80020006, "The name is not known."},
    {0x80020009, "An exception occurred."},
    {0x8002000E, "The number of parameters is not valid."},
    {0x80030002, "The storage file could not be found."},
    {0x80030005, "Access to the storage was denied."},
    {0x80040110, "The class does not support aggregation."},
    {0x80040154, "The class is not registered."},
    {0x800401F0, "The component library has not been initialised."},
    {0x8004A020, "The network configuration object is already initialised."},
    {0x8004A021, "The network configuration object has not been initialised."},
    {0x8004A022, "The network component is in use."},
    {0x8004A024, "The network configuration write lock is not held."},
    {0x8004A025, "The network configuration needs a restart."},
    {0x8004E002, "The component services catalog could not be opened."},
    {0x80070005, "General access denied error."},
    {0x80070006, "The handle is not valid."},
    {0x8007000E, "Ran out of memory."},
    {0x80070057, "One or more arguments are not valid."},
    {0x80090008, "The algorithm is not valid."},
    {0x80090300, "There is not enough memory for the security request."},
    {0x80090302, "The requested function is not supported."},
    {0x80090304, "The security authority cannot be reached."},
    {0x80090308, "The security token is not valid."},
    {0x8009030C, "The logon attempt failed."},
    {0x800B0109, "The certificate chain ends in a root that is not trusted."},
    {0x800F0002, "The section was not found in the setup information file."},
    {0x800F0203, "There is no driver selected for the device information set or element."},
    {0x800F020B, "The device instance does not exist."},
    {0x800F0214, "The device information set or element does not match the given list."},
    {0x800F0219, "The driver store entry could not be found."},
    {0x80100002, "The smart card operation was cancelled."},
};

// Codes 600 to 805 whose text is the generic "RAS error %u." line.
const uint16_t generic_ras[] = {605, 607, 611, 613, 614, 620, 626, 634, 637, 639, 640, 641, 642, 643, 644,
                                650, 674, 675, 681, 682, 683, 684, 685, 686, 687, 688, 689, 690, 706, 712,
                                714, 715, 719, 724, 725, 727, 730, 743, 744, 745, 746, 747, 748, 750, 751,
                                758, 759, 760, 761, 762, 763, 779, 781};

// Sorted by code.
const row ras_messages[] = {
    {600, "An operation is pending."},
    {601, "The port handle is not valid."},
    {602, "The port is already open."},
    {603, "The caller's buffer is too small."},
    {604, "Wrong information was specified."},
    {606, "The port is not connected."},
    {608, "The device does not exist."},
    {609, "The device type does not exist."},
    {610, "The buffer is not valid."},
    {612, "The route is not allocated."},
    {615, "The port was not found."},
    {616, "An asynchronous request is pending."},
    {617, "The modem is already disconnecting."},
    {618, "The port is not open."},
    {619, "The port is disconnected."},
    {621, "The phone-book file cannot be opened."},
    {622, "The phone-book file cannot be loaded."},
    {623, "The phone-book entry cannot be found."},
    {624, "The phone-book file cannot be written."},
    {625, "The phone book holds information that is not valid."},
    {627, "A key cannot be found."},
    {628, "The connection was closed."},
    {629, "The connection was closed by the remote computer."},
    {630, "The modem was disconnected because of a hardware failure."},
    {631, "The user disconnected the modem."},
    {632, "The structure size is not right."},
    {633, "The modem is already in use or is not configured for dialing out."},
    {635, "An unknown error occurred."},
    {636, "The device attached to the port is not the one expected."},
    {638, "The request has timed out."},
    {645, "An internal authentication error occurred."},
    {646, "The account may not log on at this time of day."},
    {647, "The account is disabled."},
    {648, "The password of this account has expired."},
    {649, "The account has no permission to dial in."},
    {651, "The modem reported an error."},
    {652, "The modem gave a response that was not recognised."},
    {668, "The connection was dropped."},
    {676, "The line is busy."},
    {678, "There was no answer."},
    {680, "There was no dial tone."},
    {691, "Access was denied because the user name or the password is not valid for the domain."},
    {692, "There was a hardware failure in the modem."},
    {718, "The connection timed out waiting for an answer from the remote computer."},
    {720, "No common network protocol could be agreed with the remote computer."},
    {734, "The link control protocol was ended."},
    {738, "The server did not assign an address."},
    {769, "The remote computer cannot be reached."},
    {800, "The VPN connection could not be established."},
};

// WinHTTP error sentences, sorted by code.
const row winhttp_messages[] = {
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

// Taking the array by reference lets the compiler deduce n, so the end of the table follows from
// its rows and no count has to be kept when one is added. The result points at a string literal,
// which lives as long as the program; it is null for a missing code, and the caller must test for
// that before making a std::string of it.
template <size_t n>
const char* find(const row (&table)[n], uint32_t code)
{
    // Finds the first row whose code is not below the one asked for, which is not yet a match: in
    // facility_names, code 5 stops at the row for 7. If two rows had the same code, only the first
    // would be found.
    auto it = std::lower_bound(std::begin(table), std::end(table), code,
                               [](const row& r, uint32_t c) { return r.code < c; });
    // The end test must come first: a code above the last row, such as 40 in facility_names,
    // leaves the iterator at the end, where there is no row to read.
    return it != std::end(table) && it->code == code ? it->text : nullptr;
}

}  // namespace

// Gives a printable name for every facility number, so hresult_describe can append the result
// unchecked: 7 gives "Win32 API" and 5, which has no row, gives "5".
std::u16string hresult_facility_name(uint32_t facility)
{
    if (const char* name = find(facility_names, facility)) return to_wide(std::string(name));
    // Values above 4095 end here too: hresult_describe passes 13 bits, so a set bit 28 adds 4096,
    // and facility 7 then arrives as 4103 and is printed as that number.
    return format(u"%u", facility);
}

// Matches all 32 bits, with no masking of severity or facility. 0x80070005 has a row, while the
// bare Win32 code 5 has none and must first be mapped to its HRESULT form, as
// format_system_message does for error_kind_hresult.
std::u16string hresult_message_table(uint32_t hresult)
{
    const char* text = find(hresult_messages, hresult);
    // No row has an empty text, so an empty string can only mean that the code is missing.
    // hresult_text relies on this to go on to the description.
    return text ? to_wide(std::string(text)) : std::u16string();
}

// Since no code from 600 to 877 comes back empty, format_system_message stops at this table for
// all of them when the system has no English text, whatever kind it was given.
std::u16string ras_error_table(uint32_t code)
{
    if (code < 600 || code > 877) return {};
    // Codes in generic_ras skip the lookup, so a row added to ras_messages for one of them stays
    // hidden until the code is taken out of generic_ras. A row above 805 would stay hidden as
    // well, because the table is not searched there.
    if (code <= 805 && std::find(std::begin(generic_ras), std::end(generic_ras), code) == std::end(generic_ras)) {
        if (const char* text = find(ras_messages, code)) return to_wide(std::string(text));
    }
    // Reached in three ways: by a code listed in generic_ras, such as 605; by one up to 805 that
    // has no row, such as 653; and by one from 806 to 877.
    return format(u"RAS error %u.", code);
}

// Falls back to the number only within a fixed range, so that a code from elsewhere gives an empty
// string and format_system_message can report that it found nothing.
std::u16string winhttp_error_text(uint32_t code)
{
    if (const char* text = find(winhttp_messages, code)) return to_wide(cp_acp, std::string(text));
    // 12003 lies in the range without a row and becomes "WinHttp error 12003.", while 12193 is
    // past the end and gives an empty string. A row added outside the range would still be found,
    // because the table is searched before this test.
    if (code >= 12000 && code <= 12192) return format(u"WinHttp error %u.", code);
    return {};
}

}  // namespace cl
#endif
