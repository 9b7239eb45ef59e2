// file_utils.cpp: the installer's file-system helpers over the Win32 file
// calls of the machine root.
#include "installer/tasks/file_utils.h"

#include <algorithm>
#include <cstring>

#include "common/dll/dll_cache.h"
#include "common/file/file_hnd.h"
#include "common/file/files.h"
#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/path.h"
#include "common/system/system_helpers.h"
#include "common/text/int_text.h"
#include "platform/shell/shell_file_operation.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/security/file_encryption.h"

namespace setup {
namespace {

// Gives the installer its file helpers: searching a file for byte strings, walking, decrypting and
// deleting folders, flushing volumes, finding system folders and claiming free file names. The
// functions hold no shared state beyond two lazily bound system functions, and they report failure
// through their result or an empty string. The directory walk is the common base for decryption:
// it hands each entry to a callback and combines the answers. The two ways of deleting a folder
// differ: one removes only the files directly inside and leaves subfolders alone, the other has
// the shell remove the whole tree.
constexpr size_t contains_buffer = 4096;

std::u16string with_backslash(std::u16string_view dir)
{
    std::u16string out(dir);
    if (out.empty() || out.back() != u'\\') out += u'\\';
    return out;
}

// The directory part of a pattern: up to and including its last '\' or ':'.
std::u16string pattern_dir(std::u16string_view pattern)
{
    // "C:\x\*.sys" gives "C:\x\", "C:*.sys" gives "C:", and a bare "*.sys" gives an empty
    // directory.
    const size_t at = pattern.find_last_of(u"\\:");
    return std::u16string(at == std::u16string_view::npos ? std::u16string_view() : pattern.substr(0, at + 1));
}

// Without this test a recursive walk would enter "." again and again and never end.
bool is_dot_entry(const win::win32_find_data& entry)
{
    return !std::u16string_view(entry.file_name).compare(u".") || !std::u16string_view(entry.file_name).compare(u"..");
}

}  // namespace

bool file_contains(std::u16string_view path, const std::vector<std::string>& strings)
{
    if (strings.empty()) return false;
    size_t longest = 0;
    for (const std::string& s : strings) {
        // Refusing empty strings also keeps longest at 1 or more, so that longest - 1 further down
        // can't wrap around.
        if (s.empty()) return false;
        longest = std::max(longest, s.size());
    }
    // A string has to fit into one window to be found. At exactly 4096 bytes it still works: 4095
    // bytes are carried over and each further read adds one.
    if (longest > contains_buffer) {
        cl::trace_format(&cl::error_tracer, "ERROR in file_contains(): max_substr_len (%?) > bufsize (%?).\n",
                         uint32_t(longest), uint32_t(contains_buffer));
        return false;
    }
    // Found strings are struck from this copy, so they may turn up in any order and in different
    // windows.
    std::vector<std::string> missing = strings;
    win::handle h = win::create_file_w(std::u16string(path).c_str(), win::generic_read, win::file_share_read,
                                       nullptr, win::open_existing, win::file_attribute_normal, nullptr);
    if (h == win::invalid_handle_value) return false;
    std::vector<char> window(contains_buffer);
    size_t filled = 0;
    for (;;) {
        uint32_t got = 0;
        const uint32_t wanted = uint32_t(contains_buffer - filled);
        // A failed read is treated like the end of the file: what was found up to then decides the
        // answer.
        if (!win::read_file(h, window.data() + filled, wanted, &got, nullptr)) got = 0;
        filled += got;
        const std::string_view text(window.data(), filled);
        std::erase_if(missing, [&](const std::string& s) { return text.find(s) != std::string_view::npos; });
        // Tested after the search, so the last, partly filled window is searched too. Going on
        // means the window is full, which the move below depends on.
        if (got < wanted || missing.empty()) break;
        // The next window starts with the last L - 1 bytes, so that a string
        // across the border of two reads is still found.
        const size_t keep = longest - 1;
        // With a longest string of 26 bytes, 25 are kept and the next read asks for 4071. The two
        // ranges overlap when more than half the window is kept, hence memmove.
        std::memmove(window.data(), window.data() + filled - keep, keep);
        filled = keep;
    }
    win::close_handle(h);
    return missing.empty();
}

bool walk_dir_files(std::u16string_view pattern, const walk_dir_callback& callback, bool recursive)
{
    win::win32_find_data entry;
    const std::u16string pattern_text(pattern);
    win::handle find = win::find_first_file_w(pattern_text.c_str(), &entry);
    if (find == win::invalid_find_handle) return false;
    const std::u16string dir = pattern_dir(pattern);
    // Subfolders are searched with the same mask, and a folder is entered only if its own name
    // matches: "*.sys" does not descend into "drivers", "*.*" does.
    const std::u16string mask = pattern_text.substr(dir.size());
    bool result = true;
    do {
        // In a do loop, continue still evaluates the condition, so the next entry is fetched.
        if (is_dot_entry(entry)) continue;
        if (!callback(dir, entry)) result = false;
        if (recursive && (entry.file_attributes & win::file_attribute_directory)) {
            std::u16string sub = with_backslash(dir) + entry.file_name + u"\\" + mask;
            if (!walk_dir_files(sub, callback, true)) result = false;
        }
    } while (win::find_next_file_w(find, &entry));
    win::find_close(find);
    return result;
}

bool decrypt_file(const std::u16string& dir, const win::win32_find_data& entry)
{
    static cl::static_dll_func status_fn(u"ADVAPI32.DLL", "FileEncryptionStatusW");
    static cl::static_dll_func decrypt_fn(u"ADVAPI32.DLL", "DecryptFileW");
    auto* status_of = status_fn.as<win::file_encryption_status_w_fn>();
    auto* decrypt = decrypt_fn.as<win::decrypt_file_w_fn>();
    // Both functions are looked up at run time; if either is missing, the file counts as failed
    // and the walk reports false.
    if (!status_of || !decrypt) return false;
    const std::u16string path = with_backslash(dir) + entry.file_name;
    uint32_t status = 0;
    // Only a file reported as encrypted is decrypted. Any other status, or a failed query, counts
    // as success, so a walk over plain files returns true.
    if (status_of(path.c_str(), &status) && status == win::file_is_encrypted) return decrypt(path.c_str(), 0);
    return true;
}

bool decrypt_dir_files(std::u16string_view pattern, bool recursive)
{
    return walk_dir_files(pattern, decrypt_file, recursive);
}

void delete_dir_files(std::u16string_view dir)
{
    const std::u16string base = with_backslash(dir);
    win::win32_find_data entry;
    win::handle find = win::find_first_file_w((base + u"*.*").c_str(), &entry);
    if (find != win::invalid_find_handle) {
        do {
            if (entry.file_attributes & win::file_attribute_directory) continue;
            const std::u16string path = base + entry.file_name;
            const uint32_t attributes = win::get_file_attributes_w(path.c_str());
            // A file locked by another program can refuse even the attribute query; the sharing
            // violation shows that it exists, so its deletion is still attempted or put off.
            const bool is_file = attributes != win::invalid_file_attributes
                                     ? !(attributes & win::file_attribute_directory)
                                     : win::get_last_error() == win::error_sharing_violation;
            if (is_file && !win::delete_file_w(path.c_str()))
                win::move_file_ex_w(path.c_str(), nullptr, win::movefile_delay_until_reboot);
        } while (win::find_next_file_w(find, &entry));
        win::find_close(find);
    }
    // Trailing backslashes are taken off before the folder is removed, but a lone "\" is kept. The
    // removal fails without effect while anything is left inside, such as a subfolder or a file
    // awaiting the restart.
    std::u16string folder(dir);
    while (folder.size() > 1 && folder.back() == u'\\') folder.pop_back();
    win::remove_directory_w(folder.c_str());
}

bool delete_dir_tree(std::u16string_view dir)
{
    std::u16string list(dir);
    // The shell expects a list of paths ended by an additional null character; without it, it
    // would read on past the path.
    list.push_back(0);
    list.push_back(0);
    shell::shfileopstruct_w op;
    op.func = shell::fo_delete;
    op.from = list.c_str();
    op.flags = shell::fof_silent | shell::fof_noconfirmation | shell::fof_noconfirmmkdir | shell::fof_noerrorui;
    return shell::sh_file_operation_w(&op) == 0;
}

void flush_disks()
{
    // Keeps the system from showing a dialog for a drive without a medium; the loop then simply
    // skips that letter.
    win::set_error_mode(win::sem_failcriticalerrors);
    for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
        char16_t root[] = u"\\\\.\\?:\\";
        // Without the trailing backslash the name means the volume itself, not its root folder.
        // Flushing such a handle writes out the whole volume's buffered data, and it needs write
        // access.
        char16_t volume[] = u"\\\\.\\?:";
        root[4] = letter;
        volume[4] = letter;
        if (!win::get_volume_information_w(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0)) continue;
        win::handle h = win::create_file_w(volume, win::file_write_data, win::file_share_read | win::file_share_write,
                                           nullptr, win::open_existing, 0, nullptr);
        if (h == win::invalid_handle_value) continue;
        win::flush_file_buffers(h);
        win::close_handle(h);
    }
    win::set_error_mode(0);
}

std::u16string system_root_dir()
{
    cl::winreg_key key;
    std::u16string dir;
    if (!cl::winreg_open(key, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", win::hkey_local_machine,
                         win::key_read) ||
        !cl::winreg_query_string(key, u"Systemroot", dir)) {
        cl::trace_format(&cl::error_tracer, "Unable to query Systemroot directory\n");
        return {};
    }
    return with_backslash(dir);
}

std::u16string temp_dir()
{
    char16_t buffer[win::max_path] = {};
    const uint32_t n = win::get_temp_path_w(win::max_path, buffer);
    // When the buffer is too small the call returns the size it needs, so a result of max_path or
    // more means that no path was delivered.
    if (n == 0 || n >= win::max_path) {
        cl::trace_format(&cl::error_tracer, "Unable to query temp directory\n");
        return {};
    }
    return with_backslash(std::u16string_view(buffer, n));
}

// The multiplication comes first because dividing first would always give 0. The largest product,
// about 1.35e19, still fits into 64 bits, whose limit is about 1.84e19. A source value of
// 111566406250, half the range, gives 30233088.
uint64_t random_name_value()
{
    // (A * 312500 + B) scaled from 714025 * 312500 values to 36^5.
    return cl::temp_name_number() * 60466176ull / 223132812500ull;
}

std::u16string temp_file_name(std::u16string_view dir, std::u16string_view stem, std::u16string_view ext)
{
    const std::u16string made = cl::temp_file_in_dir(dir);
    if (made.empty()) return made;
    const std::u16string base = with_backslash(dir) + std::u16string(stem);
    std::u16string candidate = base + std::u16string(ext);
    for (uint32_t n = 1; n < 1000; ++n) {
        // The move fails if the target exists, so testing a name and claiming it are one step. The
        // plain name is tried at n = 1, stem1 at 2, stem9 at 10, and random names from 11 to 999.
        if (win::move_file_w(made.c_str(), candidate.c_str())) return candidate;
        const std::u16string middle = n < 10 ? cl::to_wstring_uint(n) : cl::to_base36_w(random_name_value());
        candidate = base + middle + std::u16string(ext);
    }
    return made;
}

bool make_file_writable(std::u16string_view path)
{
    const std::u16string p(path);
    const uint32_t attributes = win::get_file_attributes_w(p.c_str());
    if (attributes == win::invalid_file_attributes) return false;
    // A file that is writable already is left untouched; otherwise only the read-only bit is
    // cleared and the other attributes stay.
    if (!(attributes & win::file_attribute_readonly)) return true;
    return win::set_file_attributes_w(p.c_str(), attributes & ~win::file_attribute_readonly);
}

bool file_can_be_written(std::u16string_view path)
{
    const std::u16string p(path);
    const uint32_t attributes = win::get_file_attributes_w(p.c_str());
    // A sharing violation does not settle the question, so the open below decides; any other
    // failed query, or a directory, means no.
    if (attributes == win::invalid_file_attributes ? win::get_last_error() != win::error_sharing_violation
                                                   : (attributes & win::file_attribute_directory) != 0)
        return false;
    // Opens an existing file without truncating it, so the test changes nothing. The answer holds
    // only for this moment.
    win::handle h = win::create_file_w(p.c_str(), win::generic_write, win::file_share_read | win::file_share_write,
                                       nullptr, win::open_existing, win::file_attribute_normal, nullptr);
    if (h == win::invalid_handle_value) return false;
    win::close_handle(h);
    return true;
}

bool get_module_dir(std::u16string& out)
{
    out = cl::own_module_path();
    cl::path_remove_last(out);
    return true;
}

}  // namespace setup
