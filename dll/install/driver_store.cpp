// driver_store.cpp: the driver store's enumeration, additions, removals,
// record texts and the clean-up rule.
#include "dll/install/driver_store.h"

#include <cstdio>
#include <cstring>

#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/text/utf8.h"
#include "common/trace/tracer.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/win_error.h"

namespace velkond {

namespace {

// Lists, adds and deletes driver packages, and removes one particular kind of them. For a listing,
// driver_store_entries hands a drvstore_context to the store's enumeration, which calls
// enum_callback with a package; the callback notes handle and name in the context, reads property
// after property through the one shared value_buffer and appends a record. Adding and deleting
// build a context of their own but do the real work through SetupAPI, so they go on even when the
// store's functions could not be bound. driver_store_cleanup_copy takes one record, traces it and,
// on a match, ends in driver_store_delete.
constexpr char16_t drvstore_dll[] = u"drvstore.dll";
// Bytes, not characters. The buffer only grows from here, so the fixed-size reads of numbers and
// of the class GUID always stay inside it.
constexpr uint32_t initial_buffer = 2048;

using enum_fn_t = decltype(win::driver_store_enum_w);
using get_property_fn_t = decltype(win::driver_store_get_object_property_w);
using set_log_context_fn_t = decltype(win::driver_store_set_log_context);

win::devpropkey package_key(uint32_t pid)
{
    return {win::driver_package_props, pid};
}

// The store's own property that adding and removing ask for first; its
// answer is not used.
void touch_system_property(drvstore_context& ctx)
{
    // Tested by itself because the callers do not look at all_bound: without the function the step
    // is skipped and the operation continues.
    if (!ctx.get_property_fn)
        return;
    const win::devpropkey key{win::driver_store_system_props, 16};
    uint32_t type = 1, value = 0, required = 0;
    ctx.get_property_fn.as<get_property_fn_t>()(nullptr, 1, u"SYSTEM", &key, &type, reinterpret_cast<uint8_t*>(&value),
                                                4, &required, 0);
}

// Reads little-endian UTF-16 up to the first null or the end of the buffer: the bytes 41 00 42 00
// 00 00 give "AB". A leftover odd byte is ignored.
std::u16string buffer_text(const std::vector<uint8_t>& buffer)
{
    std::u16string s;
    for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
        const char16_t c = char16_t(buffer[i] | (buffer[i + 1] << 8));
        if (c == 0)
            break;
        s += c;
    }
    return s;
}

// Copies the leading bytes without checking type or length, so the caller must have matched the
// property type first. The memcpy avoids a misaligned read.
template <typename T>
T buffer_number(const std::vector<uint8_t>& buffer)
{
    T v = 0;
    std::memcpy(&v, buffer.data(), sizeof v);
    return v;
}

bool is_string(uint32_t type)
{
    return type == 18 || type == 20;
}

// Fills one record for the package. A property that is missing or of an unexpected type leaves its
// field at the default, and the record is still added.
int32_t enum_callback(void* store, const char16_t* package, void*, void* context)
{
    if (!context)
        return 0;
    auto& ctx = *static_cast<drvstore_context*>(context);
    // get_property takes the package from these two fields, so they must be set before the first
    // read.
    ctx.store_handle = store;
    ctx.package_name = package;
    driver_store_entry e;
    uint32_t type = 0;
    // These helpers share type and value_buffer, and the next read overwrites both; each one
    // therefore copies its value out at once.
    auto text = [&](uint32_t pid, std::u16string& out) {
        if (ctx.get_property(package_key(pid), type) && is_string(type))
            out = buffer_text(ctx.value_buffer);
    };
    auto flag = [&](uint32_t pid, bool& out) {
        if (ctx.get_property(package_key(pid), type) && (type == 5 || type == 17))
            out = ctx.value_buffer[0] != 0;
    };
    auto dword = [&](uint32_t pid, uint32_t& out) {
        if (ctx.get_property(package_key(pid), type) && (type == 6 || type == 7))
            out = buffer_number<uint32_t>(ctx.value_buffer);
    };
    auto filetime = [&](uint32_t pid, uint64_t& out) {
        if (ctx.get_property(package_key(pid), type) && type == 16)
            out = buffer_number<uint64_t>(ctx.value_buffer);
    };
    text(2, e.inf_name);
    text(3, e.orig_inf_name);
    text(4, e.store_path);
    flag(5, e.flag_p5);
    flag(6, e.flag_p6);
    text(7, e.signer_name);
    dword(8, e.signer_score);
    if (ctx.get_property(package_key(10), type) && (type == 4 || type == 5))
        e.word_p10 = buffer_number<uint16_t>(ctx.value_buffer);
    dword(11, e.dword_p11);
    text(12, e.provider_name);
    if (ctx.get_property(package_key(13), type) && type == 13)
        std::memcpy(&e.class_guid, ctx.value_buffer.data(), sizeof e.class_guid);
    filetime(14, e.driver_date);
    if (ctx.get_property(package_key(15), type) && (type == 8 || type == 9))
        e.driver_version = buffer_number<uint64_t>(ctx.value_buffer);
    dword(17, e.dword_p17);
    flag(18, e.flag_p18);
    dword(21, e.dword_p21);
    filetime(26, e.install_date);
    ctx.get_string_list(package_key(29), e.inf_sections);
    ctx.get_string_list(package_key(30), e.inf_sections_ext);
    text(33, e.text_p33);

    // The class name is not a property of the package: it is looked up by the class GUID, so this
    // has to follow the read of property 13.
    const win::devpropkey name_key{win::device_class_props, 2};
    uint32_t size = uint32_t(ctx.value_buffer.size());
    uint32_t cr = win::cm_get_class_property_w(&e.class_guid, &name_key, &type, ctx.value_buffer.data(), &size, 0);
    // A failed call leaves the needed byte count in size. It is a loop because the property may
    // have grown again between two calls.
    while (cr == win::cr_buffer_small) {
        ctx.value_buffer.resize(size);
        cr = win::cm_get_class_property_w(&e.class_guid, &name_key, &type, ctx.value_buffer.data(), &size, 0);
    }
    if (cr == win::cr_success && is_string(type))
        e.class_name = buffer_text(ctx.value_buffer);
    ctx.entries.push_back(std::move(e));
    return 1;
}

}  // namespace

drvstore_context::drvstore_context() : value_buffer(initial_buffer)
{
    // The binding stops at the first failure, leaving the later functions unbound. all_bound is
    // required for a listing only; other users test the single function they call.
    all_bound = enum_fn.bind(drvstore_dll, "DriverStoreEnumW") &&
                get_property_fn.bind(drvstore_dll, "DriverStoreGetObjectPropertyW") &&
                set_log_context_fn.bind(drvstore_dll, "DriverStoreSetLogContext");
}

// Works only while store_handle and package_name describe the current package. On success
// value_buffer holds the value, and the bytes after it are zero because the buffer is cleared
// before each attempt; on failure its content must not be used.
bool drvstore_context::get_property(const win::devpropkey& key, uint32_t& type)
{
    // Growing only while the store asks for more: each answer names the size it needs.
    for (;;) {
        uint32_t required = 0;
        std::fill(value_buffer.begin(), value_buffer.end(), 0);
        if (get_property_fn.as<get_property_fn_t>()(store_handle, 2, package_name, &key, &type, value_buffer.data(),
                                                    uint32_t(value_buffer.size()), &required, 0))
            return true;
        // With a buffer of 2048 bytes and an answer of 3000, the buffer grows to 3000 and the call
        // is repeated. An answer that is not larger than the buffer ends the loop, which could
        // otherwise run forever.
        if (win::get_last_error() != win::error_insufficient_buffer || required == 0 ||
            required <= value_buffer.size())
            return false;
        value_buffer.resize(required);
    }
}

// Splits a list of null-terminated strings that ends with an empty one: "a", null, "b", null, null
// gives "a" and "b". The strings are appended, so whatever out already held stays.
bool drvstore_context::get_string_list(const win::devpropkey& key, std::vector<std::u16string>& out)
{
    uint32_t type = 0;
    if (!get_property(key, type) || type != win::devprop_type_string_list)
        return false;
    std::u16string current;
    for (size_t i = 0; i + 1 < value_buffer.size(); i += 2) {
        const char16_t c = char16_t(value_buffer[i] | (value_buffer[i + 1] << 8));
        if (c != 0) {
            current += c;
            continue;
        }
        if (current.empty())
            break;
        out.push_back(current);
        current.clear();
    }
    return true;
}

// An empty result can mean an empty store, functions that could not be bound or a failed
// enumeration; the caller cannot tell these apart.
std::vector<driver_store_entry> driver_store_entries()
{
    drvstore_context ctx;
    if (!ctx.all_bound)
        return {};
    if (!ctx.enum_fn.as<enum_fn_t>()(nullptr, 6, enum_callback, &ctx))
        return {};
    // The explicit move is needed because entries is a member of a local object, which a plain
    // return would copy.
    return std::move(ctx.entries);
}

// On failure published keeps its old value. On success it can be empty, if no file name part was
// reported.
bool driver_store_add(std::u16string_view inf_path, std::u16string& published)
{
    drvstore_context ctx;
    touch_system_property(ctx);
    // Clears what the property query may have left, so that the error traced below belongs to the
    // SetupAPI call.
    win::set_last_error(0);
    char16_t dest[1024];
    uint32_t required = 0;
    char16_t* part = nullptr;
    const std::u16string path(inf_path);
    if (!win::setup_copy_oem_inf_w(path.c_str(), nullptr, win::spost_path, 0, dest, 1024, &required, &part)) {
        // Fetched before anything is traced, since later calls may replace the thread's last
        // error.
        const uint32_t error = win::get_last_error();
        cl::trace_format(&cl::msg_tracer, "Error %#x adding driver %?: %?\n", error, path, cl::error_text(error));
        return false;
    }
    // part points into the local dest buffer, so the name is copied before the function returns.
    const std::u16string name = part ? part : u"";
    cl::trace_format(&cl::msg_tracer, "Driver %? successfully added%?%?.\n", path, name.empty() ? "" : " as ", name);
    published = name;
    return true;
}

bool driver_store_delete(const driver_store_entry& entry)
{
    drvstore_context ctx;
    touch_system_property(ctx);
    win::set_last_error(0);
    // The package is addressed by its published name, not by the original one. The force flag
    // removes it even if devices still use it.
    if (!win::setup_uninstall_oem_inf_w(entry.inf_name.c_str(), win::suoi_forcedelete, nullptr)) {
        const uint32_t error = win::get_last_error();
        cl::trace_format(&cl::msg_tracer, "Error %u deleting driver %?: %?\n", error, entry.inf_name,
                         cl::error_text(error));
        return false;
    }
    // Reached only after a successful removal, and skipped when binding stopped before this
    // function.
    if (ctx.set_log_context_fn)
        ctx.set_log_context_fn.as<set_log_context_fn_t>()(nullptr);
    cl::trace_format(&cl::msg_tracer, "Driver %? successfully deleted.\n", entry.inf_name);
    return true;
}

std::u16string signer_score_text(uint32_t score)
{
    switch (score) {
    case 0x0D000001: return u"LOGO PREMIUM";
    case 0x0D000002: return u"LOGO STANDARD";
    case 0x0D000003: return u"INBOX";
    case 0x0D000004: return u"UNCLASSIFIED";
    case 0x0D000005: return u"WHQL";
    case 0x0F000000: return u"AUTHENTICODE";
    case 0x80000000: return u"UNSIGNED";
    case 0xC0000000: return u"W9X SUSPECT";
    case 0xFF000000: return u"UNKNOWN";
    // An unlisted score keeps its value in the text: 0x0D000006 becomes "UNKNOWN (0x0d000006)",
    // which differs from the plain "UNKNOWN" of 0xFF000000.
    default: return cl::from_utf8(cl::format("UNKNOWN (0x%08x)", score));
    }
}

// Splits the 64-bit value into its low and high halves for the conversion. If either conversion
// fails, the result is a single space rather than an empty text.
std::u16string filetime_to_local_text(uint64_t filetime)
{
    const win::filetime ft{uint32_t(filetime), uint32_t(filetime >> 32)};
    win::filetime local;
    win::systemtime st;
    if (!win::file_time_to_local_file_time(&ft, &local) || !win::file_time_to_system_time(&local, &st))
        return u" ";
    // The short date and the time of the default locale (English, United States).
    char text[64];
    // Twelve-hour clock: hour 0 prints as 12 AM, hour 12 as 12 PM and 13:05:09 as 1:05:09 PM.
    std::snprintf(text, sizeof text, "%u/%u/%u %u:%02u:%02u %s", st.month, st.day, st.year,
                  st.hour % 12 == 0 ? 12u : unsigned(st.hour % 12), st.minute, st.second, st.hour < 12 ? "AM" : "PM");
    return cl::from_utf8(text);
}

std::u16string join_wstrings(const std::vector<std::u16string>& list)
{
    std::u16string out;
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? u", " : u"") + list[i];
    return out;
}

std::u16string driver_store_dump(const driver_store_entry& e)
{
    const com::guid& g = e.class_guid;
    const std::string guid = cl::format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                                        g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                                        g.data4[6], g.data4[7]);
    // Four 16-bit parts from the top down: 0x000A000000010002 prints as 10.0.1.2.
    const uint64_t v = e.driver_version;
    std::string text = cl::format("Inf Name: %?\n", e.inf_name);
    text += cl::format("  Original Inf Name: %?\n", e.orig_inf_name);
    text += cl::format("  Driver Store Path: %?\n", e.store_path);
    text += cl::format("  Signer Name: %?\n", e.signer_name);
    text += cl::format("  Signer Score: %?\n", signer_score_text(e.signer_score));
    text += cl::format("  Provider Name: %?\n", e.provider_name);
    text += cl::format("  Class Guid: %?\n", guid);
    text += cl::format("  Class Name: %?\n", e.class_name);
    text += cl::format("  Driver Date: %?\n", filetime_to_local_text(e.driver_date));
    text += cl::format("  Driver Version: %u.%u.%u.%u\n", uint32_t(v >> 48), uint32_t((v >> 32) & 0xFFFF),
                       uint32_t((v >> 16) & 0xFFFF), uint32_t(v & 0xFFFF));
    text += cl::format("  Install Date: %?\n", filetime_to_local_text(e.install_date));
    text += cl::format("  Inf Sections: %?\n", join_wstrings(e.inf_sections));
    text += cl::format("  Inf Sections Ext: %?\n", join_wstrings(e.inf_sections_ext));
    text += cl::format("  Binary values: %? %? %04x %04x %? %? %? %?\n", e.flag_p5 ? 1 : 0, e.flag_p6 ? 1 : 0,
                       e.word_p10, e.dword_p11, e.dword_p17, e.flag_p18 ? 1 : 0, e.dword_p21, e.text_p33);
    return cl::from_utf8(text);
}

void driver_store_cleanup_copy(std::u16string_view inf_dir, std::u16string_view install_dir,
                               const driver_store_entry& entry)
{
    // Traced before the test, so packages that are kept show up in the trace as well.
    cl::trace_write_w(&cl::msg_tracer, driver_store_dump(entry));
    std::u16string provider = entry.provider_name, orig = entry.orig_inf_name;
    // Lowercases copies, and only A to Z, so the entry keeps its spelling for the trace and the
    // removal.
    for (std::u16string* s : {&provider, &orig})
        for (char16_t& c : *s)
            c = c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
    // The provider may contain the word anywhere, while the original name must match as a whole:
    // "Tumo Ltd" with "VARO6.INF" passes, "varo6b.inf" does not.
    if (provider.find(u"tumo") == std::u16string::npos || orig != u"varo6.inf")
        return;
    cl::trace_format(&cl::msg_tracer, "driver store: removing %?\n", entry.orig_inf_name);
    // The published name comes from the store: only a bare name is joined to the INF directory.
    if (win::bare_file_name(entry.inf_name)) {
        // Both folders are joined without a separator, so they must end with a backslash, as the
        // result of get_device_path does.
        const std::u16string target = std::u16string(inf_dir) + entry.inf_name;
        if (!cl::file_exists(target)) {
            const std::u16string source = std::u16string(install_dir) + u"varo6.inf";
            cl::trace_format(&cl::msg_tracer, "Copying %? to %?\n", source, target);
            // A failed copy is only traced; the removal below is still tried.
            if (!win::copy_file_w(source.c_str(), target.c_str(), false))
                cl::trace_format(&cl::msg_tracer, "   error: %x\n", win::get_last_error());
        }
    } else {
        cl::trace_format(&cl::msg_tracer, "   error: published name '%?' refused\n", entry.inf_name);
    }
    // Comes after the copy so that a file with the published name is in place when the package is
    // uninstalled by that name.
    driver_store_delete(entry);
}

}  // namespace velkond
