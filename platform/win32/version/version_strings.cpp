// version_strings.cpp: declared string tables, laid out in one block: a
// header, the translation pairs, then each field as "llllcccc\Name" and its
// text, both NUL-terminated UTF-16, so that queries answer pointers into the
// caller's copy as the system does.
#include "platform/win32/version/version_strings.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/machine/path_map.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

// Keeps version strings that were declared per file in one table for the whole process and serves
// them through a size, fetch and query sequence. Declaring stores them under the lower-case path.
// The size and fetch calls each build the block anew from the table, while a query works on the
// caller's block alone and takes no lock. Keys are put in lower case both when the block is built
// and when it is queried, so the two sides must fold in the same way.
constexpr uint32_t block_magic = 0x53565646;   // "FVVS"

// Copied byte for byte to the front of the block, so its 16-byte layout is shared by the code that
// builds and the code that queries.
struct block_header {
    uint32_t magic = block_magic;
    uint32_t size = 0;           // the whole block in bytes
    uint32_t translations = 0;   // 4-byte pairs following the header
    uint32_t fields = 0;         // key and text pairs following them
};

// Changes only A to Z; other letters, accented ones included, must match exactly.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

std::u16string folded(std::u16string_view text)
{
    std::u16string out(text);
    std::transform(out.begin(), out.end(), out.begin(), fold);
    return out;
}

// The lock guards the map; code that reads or changes it holds the lock throughout.
struct declared_tables {
    std::mutex lock;
    std::map<std::u16string, std::vector<version_translation>> files;   // folded path
};

// Built at the first call, which the language makes safe when several threads arrive at once.
declared_tables& tables()
{
    static declared_tables t;
    return t;
}

// Fills from the last digit backwards: 0x04E4 gives "04e4". The digits are lower case because
// query keys are folded to lower case.
std::u16string hex4(uint16_t v)
{
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string out(4, u'0');
    for (int i = 3; i >= 0; --i, v = uint16_t(v >> 4)) out[size_t(i)] = digits[v & 15];
    return out;
}

// The resize adds zero bytes for the text and one more unit, so the closing NUL is there without
// being written: "Firma" takes 12 bytes.
void append_text(std::vector<char>& out, std::u16string_view text)
{
    const size_t at = out.size();
    out.resize(at + (text.size() + 1) * 2, 0);
    std::memcpy(out.data() + at, text.data(), text.size() * 2);
}

std::vector<char> make_block(const std::vector<version_translation>& list)
{
    // Room for the header is kept first and filled last, as the size and field count are known
    // only at the end.
    std::vector<char> out(sizeof(block_header));
    block_header h;
    h.translations = uint32_t(list.size());
    for (const version_translation& t : list) {
        const uint16_t pair[2] = {t.language, t.code_page};
        out.insert(out.end(), reinterpret_cast<const char*>(pair), reinterpret_cast<const char*>(pair) + 4);
    }
    for (const version_translation& t : list)
        for (const auto& [name, value] : t.fields) {
            // The key is folded and the value is kept as declared. Language 0x0409, code page
            // 0x04B0 and "ProductName" give "040904b0\productname".
            append_text(out, hex4(t.language) + hex4(t.code_page) + u"\\" + folded(name));
            append_text(out, value);
            ++h.fields;
        }
    h.size = uint32_t(out.size());
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// Builds the block while holding the lock, so it cannot mix two declarations.
bool declared(std::u16string_view path, std::vector<char>* block)
{
    declared_tables& t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.files.find(folded(path));
    if (it == t.files.end()) return false;
    if (block) *block = make_block(it->second);
    return true;
}

// The length of the NUL-terminated text at p, or npos when it runs past the
// block's end.
size_t text_at(const char* p, const char* end)
{
    // Both bytes of a unit must lie before the end, so an odd byte left over is never read as half
    // a character.
    for (size_t n = 0; p + 2 * n + 1 < end; ++n) {
        char16_t c;
        std::memcpy(&c, p + 2 * n, 2);
        if (c == 0) return n;
    }
    return std::u16string::npos;
}

}  // namespace

// Replaces the earlier declaration for the path as a whole; tables are not merged. The file need
// not exist at this point.
void set_file_version_strings(std::u16string_view path, std::vector<version_translation> translations)
{
    declared_tables& t = tables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (translations.empty())
        t.files.erase(folded(path));
    else
        t.files[folded(path)] = std::move(translations);
}

// Returns 0 for failure, which no real block can have, as its header alone takes 16 bytes. The
// file is checked before the declaration, and that decides which error is reported.
uint32_t get_file_version_info_size_w(std::u16string_view path, uint32_t* handle)
{
    if (handle) *handle = 0;
    std::filesystem::path host;
    std::error_code ec;
    if (!nt::success(machine::map_path(path, host)) || !std::filesystem::is_regular_file(host, ec)) {
        set_last_error(error_file_not_found);
        return 0;
    }
    std::vector<char> block;
    if (!declared(path, &block)) {
        set_last_error(error_resource_type_not_found);
        return 0;
    }
    return uint32_t(block.size());
}

bool get_file_version_info_w(std::u16string_view path, uint32_t, uint32_t size, void* data)
{
    std::vector<char> block;
    // The size call comes first because it also checks the file and sets the last error when it
    // fails.
    if (!data || get_file_version_info_size_w(path, nullptr) == 0 || !declared(path, &block)) {
        if (!data) set_last_error(error_invalid_parameter);
        return false;
    }
    // Compared with the block built just now, so a declaration that grew since the size was asked
    // is refused rather than cut.
    if (size < block.size()) {
        set_last_error(error_insufficient_buffer);
        return false;
    }
    std::memcpy(data, block.data(), block.size());
    return true;
}

bool ver_query_value_w(const void* block, std::u16string_view sub_block, const void** buffer, uint32_t* length)
{
    if (!block || !buffer || !length) return false;
    block_header h;
    std::memcpy(&h, block, sizeof h);
    // Dividing the remaining size avoids an overflow in multiplying the count by 4. A block of 66
    // bytes leaves 50 after the header, room for 12 pairs.
    if (h.magic != block_magic || h.size < sizeof h || (h.size - sizeof h) / 4 < h.translations) return false;
    const char* base = static_cast<const char*>(block);
    const char* end = base + h.size;
    const std::u16string name = folded(sub_block);
    if (name == u"\\varfileinfo\\translation") {
        *buffer = base + sizeof h;
        *length = h.translations * 4;
        // This length is in bytes, whereas a text's length below is in characters with the NUL.
        // Both answers point into the caller's block and last only as long as it does.
        return true;
    }
    const std::u16string_view prefix = u"\\stringfileinfo\\";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::u16string key = name.substr(prefix.size());
    const char* p = base + sizeof h + 4 * size_t(h.translations);
    // Keys and values alternate, so each round reads two texts and stops with false if either
    // lacks its NUL before the end.
    for (uint32_t i = 0; i < h.fields; ++i) {
        const size_t key_len = text_at(p, end);
        if (key_len == std::u16string::npos) return false;
        const char* value = p + 2 * (key_len + 1);
        const size_t value_len = text_at(value, end);
        if (value_len == std::u16string::npos) return false;
        // Lengths are compared first, so a key that is only the beginning of another does not
        // match.
        if (key_len == key.size() && std::memcmp(p, key.data(), 2 * key_len) == 0) {
            *buffer = value;
            *length = uint32_t(value_len + 1);
            return true;
        }
        p = value + 2 * (value_len + 1);
    }
    return false;
}

}  // namespace win
