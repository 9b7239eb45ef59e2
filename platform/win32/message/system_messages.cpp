// system_messages.cpp: the built-in English message texts (our own short
// wording) and the installed ones, looked up by code and language.
#include "platform/win32/message/system_messages.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

// Finds a message text by code and language, first in a map that is filled at run time and then in
// a constant English table. Lookup, installation and removal share the one map behind its mutex;
// the constant table is read without a lock because nothing changes it. A non-empty text installed
// for US English hides the built-in one of the same code, and removing it brings the built-in one
// back. The last error tells a code without any text from one that exists in another language.
struct builtin {
    uint32_t code;
    const char16_t* text;
};

// Win32 and Winsock codes, by code.
const builtin english[] = {
    {0, u"The operation completed successfully."},
    {1, u"The function is not valid."},
    {2, u"The file cannot be found."},
    {3, u"The path cannot be found."},
    {4, u"Too many files are open."},
    {5, u"Access is denied."},
    {6, u"The handle is not valid."},
    {8, u"There is not enough memory for this command."},
    {13, u"The data is not valid."},
    {14, u"There is not enough memory to complete this operation."},
    {18, u"There are no more files."},
    {31, u"A device attached to the system does not work."},
    {32, u"Another process is using the file."},
    {38, u"The end of the file has been reached."},
    {50, u"The request is not supported."},
    {80, u"The file already exists."},
    {87, u"A parameter is not valid."},
    {109, u"The pipe has been ended."},
    {112, u"The disk is full."},
    {120, u"This function is not supported on this system."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The file name, folder name or volume label syntax is not valid."},
    {126, u"The module cannot be found."},
    {127, u"The procedure cannot be found."},
    {183, u"The file cannot be created because it already exists."},
    {193, u"The file is not a valid application."},
    {234, u"More data is available."},
    {259, u"No more data is available."},
    {995, u"The I/O operation was aborted."},
    {997, u"An overlapped I/O operation is in progress."},
    {1008, u"An attempt was made to use a token that does not exist."},
    {1052, u"The requested control is not valid for this service."},
    {1053, u"The service did not answer the start or control request in time."},
    {1056, u"An instance of the service is already running."},
    {1060, u"The service does not exist as an installed service."},
    {1061, u"The service cannot accept control messages now."},
    {1062, u"The service has not been started."},
    {1063, u"The service process could not connect to the service controller."},
    {1067, u"The process ended unexpectedly."},
    {1072, u"The service has been marked for deletion."},
    {1073, u"The service already exists."},
    {1083, u"The program is not configured to run this service."},
    {1168, u"The element cannot be found."},
    {1326, u"The user name or the password is incorrect."},
    {1332, u"No mapping between account names and security IDs was done."},
    {1460, u"The operation returned because its time-out expired."},
    {10004, u"The call was interrupted."},
    {10009, u"The file handle is not valid."},
    {10013, u"The socket's access rights forbid this."},
    {10014, u"An address passed to the call is not valid."},
    {10022, u"An argument is not valid."},
    {10024, u"Too many sockets are open."},
    {10035, u"The operation would block."},
    {10036, u"A blocking call is still running."},
    {10037, u"An operation is already under way on this socket."},
    {10038, u"The handle is not a socket."},
    {10039, u"A destination address is needed."},
    {10040, u"The message is too long for the socket."},
    {10041, u"The protocol does not fit the socket type."},
    {10042, u"The socket option or its level is not known."},
    {10043, u"The protocol is not available."},
    {10044, u"The socket type is not available in this address family."},
    {10045, u"The operation is not supported on this socket."},
    {10046, u"The protocol family is not available."},
    {10047, u"The address does not fit the socket's protocol."},
    {10048, u"The address is already in use."},
    {10049, u"The address is not available here."},
    {10050, u"The network is down."},
    {10051, u"The network cannot be reached."},
    {10052, u"The connection was dropped when the network was reset."},
    {10053, u"This host aborted the connection."},
    {10054, u"The remote host closed the connection."},
    {10055, u"There is no buffer space left for the socket."},
    {10056, u"The socket is already connected."},
    {10057, u"The socket is not connected."},
    {10058, u"The socket has been shut down."},
    {10060, u"The connection attempt failed because the other side did not answer in time."},
    {10061, u"The connection was refused by the target machine."},
    {10065, u"No route to the host is known."},
    {10091, u"The network subsystem is not ready."},
    {10092, u"The requested sockets version is not supported."},
    {10093, u"The sockets library has not been started."},
    {10109, u"The class was not found."},
    {11001, u"The host is not known."},
    {11002, u"The name server did not answer; try again later."},
    {11003, u"The name lookup failed and cannot be retried."},
    {11004, u"The name is valid but has no data of the requested type."},
};

struct installed_table {
    std::mutex lock;
    // Keyed by code, then language, so the texts of one code lie next to each other in ascending
    // language order. A text is kept as it was installed, line ending included.
    std::map<std::pair<uint32_t, uint16_t>, std::u16string> texts;
};

// Made on first use and never destroyed, so code that runs while the program ends can still look
// up or remove messages. Callers take the lock themselves.
installed_table& installed()
{
    static installed_table* t = new installed_table;
    return *t;
}

// A linear scan, so the table's order does not matter to it. The text comes without a line ending;
// null means the code is not in the table.
const char16_t* builtin_text(uint32_t code)
{
    for (const builtin& b : english)
        if (b.code == code) return b.text;
    return nullptr;
}

}  // namespace

// Tries the exact installed entry, then the other installed languages, then the built-in table.
// The text is cleared first, so it is empty after every failure and never holds an earlier result.
uint32_t format_message_w(uint32_t flags, uint32_t code, uint16_t language, std::u16string& text)
{
    text.clear();
    // The other flag bits are not looked at: the result goes into a string that grows by itself,
    // and inserts stay in the text as they are.
    if (!(flags & format_message_from_system)) {
        set_last_error(error_invalid_parameter);
        return 0;
    }
    // Set when the code has a text in a language that was not asked for; it matters only for
    // choosing the error below.
    bool other_language = false;
    {
        installed_table& t = installed();
        // Held just while the map is read. The text is copied out under it, so a later removal
        // cannot touch the caller's string.
        std::lock_guard guard(t.lock);
        const uint16_t first = language == lang_neutral ? lang_english_us : language;
        if (auto it = t.texts.find({code, first}); it != t.texts.end()) {
            text = it->second;
        } else {
            // The exact pair is missing, so the whole map is walked for the code under other
            // languages.
            for (const auto& [key, value] : t.texts) {
                if (key.first != code) continue;
                // The emptiness test keeps the first text found, the one with the lowest language:
                // of 0x0407 and 0x040C, 0x0407 is taken. A request for a specific language leaves
                // the text empty here, as it must not be answered in another one.
                if (language == lang_neutral && text.empty()) text = value;
                other_language = true;
            }
        }
    }
    if (text.empty() && (language == lang_neutral || language == lang_english_us)) {
        // The table's texts lack the CR LF that callers expect. Code 5 gives "Access is denied."
        // with 17 characters, so 19 are returned.
        if (const char16_t* b = builtin_text(code)) text = std::u16string(b) + u"\r\n";
    } else if (text.empty() && builtin_text(code)) {
        // The built-in text is English, so code 5 asked for in 0x0407 fails as a missing language
        // and not as an unknown code.
        other_language = true;
    }
    // An installed text that is empty counts as none, since a length of 0 is how failure is
    // reported.
    if (text.empty()) {
        set_last_error(other_language ? error_resource_lang_not_found : error_mr_mid_not_found);
        return 0;
    }
    set_last_error(error_success);
    // Counted in UTF-16 units, with the line ending but without a terminator.
    return uint32_t(text.size());
}

// Replaces a text already installed for the same code and language. Nothing is appended, so the
// caller supplies the CR LF.
void add_system_message(uint32_t code, uint16_t language, std::u16string_view text)
{
    installed_table& t = installed();
    std::lock_guard guard(t.lock);
    t.texts[{code, language}] = std::u16string(text);
}

// Does nothing when the pair is not installed; built-in texts cannot be removed.
void remove_system_message(uint32_t code, uint16_t language)
{
    installed_table& t = installed();
    std::lock_guard guard(t.lock);
    t.texts.erase({code, language});
}

}  // namespace win
