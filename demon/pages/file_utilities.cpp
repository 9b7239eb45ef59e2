// file_utilities.cpp: the checked copy, the welcome text and adapter names.
#include "demon/pages/file_utilities.h"

#include <cstdint>

#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/format/tformat.h"
#include "common/text/char_class.h"
#include "common/text/convert.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace demon {

// Copies a file when its target is absent, reads an ANSI text file as wide text and cuts a
// hardware address off an adapter name. The functions share no state. The copy first settles
// whether there is anything to do, then copies, then clears the read-only attribute, and only a
// failed copy gives false.
bool copy_file_checked(std::u16string_view source, std::u16string_view target, bool overwrite,
                       bool only_if_source_exists, bool clear_read_only)
{
    // This return comes before the attribute step, so with a missing source an existing target
    // stays read-only.
    if (only_if_source_exists && !cl::file_exists(source)) return true;
    const std::u16string from(source), to(target);
    if (!cl::file_exists(target)) {
        // The target may have come meanwhile: it is replaced only when asked.
        if (!win::copy_file_w(from.c_str(), to.c_str(), !overwrite)) {
            cl::trace_format(&cl::msg_tracer, "Error copying file %? to %?: %?\n", from, to,
                             cl::system_error_text(win::get_last_error()));
            return false;
        }
        cl::trace_format(&cl::msg_tracer, "Copied file %? to %?\n", from, to);
    }
    // This runs for a target that was already there too. A fresh copy needs it because Windows
    // copies the source's attributes along with its contents. Failing to read the attributes is
    // traced but still gives true.
    if (clear_read_only) {
        const uint32_t attributes = win::get_file_attributes_w(to.c_str());
        if (attributes == win::invalid_file_attributes) {
            cl::trace_format(&cl::msg_tracer, "Unable to get file attributes for file %?\n", to);
        } else if (attributes & win::file_attribute_readonly) {
            win::set_file_attributes_w(to.c_str(), attributes & ~win::file_attribute_readonly);
            cl::trace_format(&cl::msg_tracer, "Reset read-only attribute for file %?\n", to);
        }
    }
    return true;
}

std::u16string read_welcome_text(std::u16string_view path)
{
    std::string bytes;
    if (!cl::read_file(path, bytes, UINT32_MAX)) return std::u16string();
    return cl::to_wide(cl::cp_acp, bytes);
}

std::u16string strip_trailing_mac(std::u16string_view name)
{
    constexpr size_t mac_length = 17;   // six hex pairs and five colons
    auto blank = [](char16_t c) { return cl::has_class(c, cl::cc_space); };
    size_t end = name.size();
    while (end > 0 && blank(name[end - 1])) --end;
    if (end < mac_length) return std::u16string(name);
    // For "eth 0A:bb:CC:dd:EE:ff " end is 21 after the blank is dropped, so mac is 4, and start
    // then moves back to 3.
    const size_t mac = end - mac_length;
    for (size_t i = 0; i < mac_length; ++i) {
        const char16_t c = name[mac + i];
        // The colons stand at offsets 2, 5, 8, 11 and 14. A mismatch returns the name with its
        // trailing blanks.
        if (i % 3 == 2 ? c != u':' : !cl::has_class(c, cl::cc_hex)) return std::u16string(name);
    }
    size_t start = mac;
    while (start > 0 && blank(name[start - 1])) --start;
    if (start == mac) return std::u16string(name);   // the address must stand apart from the name
    return std::u16string(name.substr(0, start));
}

}  // namespace demon
