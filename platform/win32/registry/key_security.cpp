// key_security.cpp: SIDs, access lists and their merge, a key's access
// list kept by the registry store (SIDs stored as their text) and a file's
// kept as lines of text with the file.
#include "platform/win32/registry/key_security.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"

namespace win {
namespace {

// Reads, merges and stores access lists through one in-memory form, the acl. A change usually runs
// in three steps: get_security_info builds the list from storage, set_entries_in_acl_w merges
// entries into a copy, and set_security_info writes the whole copy back. Keys hand the store one
// record per entry with the SID as text, while files hand over a single text for the whole list.
// Reading back is strict, so one malformed SID or line fails the entire call rather than dropping
// an entry. Results are built under unique_ptr and released to the caller only on success.
bool same_sid(const sid& a, const sid& b)
{
    // The counts are compared before the sub-authorities, so std::equal runs over the same length
    // on both sides; array slots past the count play no part.
    return a.revision == b.revision && a.sub_authority_count == b.sub_authority_count &&
           std::memcmp(a.identifier_authority, b.identifier_authority, 6) == 0 &&
           std::equal(a.sub_authority, a.sub_authority + a.sub_authority_count, b.sub_authority);
}

// "S-1-5-32-545" back into a SID; false for any other text.
bool sid_from_string(std::u16string_view text, sid& out)
{
    if (text.substr(0, 2) != u"S-") return false;
    std::vector<uint64_t> parts;
    size_t at = 2;
    for (;;) {
        uint64_t v = 0;
        const size_t start = at;
        // The loop stops as soon as v passes 48 bits. The last multiplication therefore starts
        // from at most 2^48 - 1, and v cannot wrap round 64 bits before the test below refuses it.
        for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9' && v <= 0xFFFFFFFFFFFFull; ++at)
            v = v * 10 + uint64_t(text[at] - u'0');
        // No digit at this place means an empty part, as in "S-1--5" or a text ending in "-".
        if (at == start || v > 0xFFFFFFFFFFFFull) return false;
        parts.push_back(v);
        if (at == text.size()) break;
        if (text[at++] != u'-') return false;
    }
    // Parts include the revision and the authority, so 17 parts are the 15 sub-authorities the
    // array can hold. "S-1-5-32-545" gives 1, 5, 32, 545 and a count of 2.
    if (parts.size() < 2 || parts.size() > 17 || parts[0] != 1) return false;
    out = sid{};
    out.revision = 1;
    // The authority is stored with its highest byte first: 5 becomes 0, 0, 0, 0, 0, 5.
    for (int i = 0; i < 6; ++i) out.identifier_authority[i] = uint8_t(parts[1] >> (8 * (5 - i)));
    out.sub_authority_count = uint8_t(parts.size() - 2);
    for (size_t i = 2; i < parts.size(); ++i) {
        // Only the authority may use 48 bits. By now out is partly filled, so its content counts
        // only when the result is true.
        if (parts[i] > 0xFFFFFFFF) return false;
        out.sub_authority[i - 2] = uint32_t(parts[i]);
    }
    return true;
}

// A file's list as text: one line per entry, "allow" or "deny", the flags
// and the mask in hexadecimal, the trustee: "allow 0x3 0x116 S-1-5-32-545".
std::string file_list_text(const acl& list)
{
    std::string text;
    for (const ace& a : list.entries) {
        const std::u16string who = sid_to_string(a.trustee);
        char head[48];
        // The longest head, "allow 0xFF 0xFFFFFFFF ", has 22 characters and fits. The upper-case
        // %X matters, because hex_field refuses lower-case digits.
        std::snprintf(head, sizeof head, "%s 0x%X 0x%X ", a.type == access_denied_ace_type ? "deny" : "allow",
                      unsigned(a.flags), unsigned(a.mask));
        // A SID's text is plain ASCII, so narrowing it unit by unit loses nothing.
        text.append(head).append(who.begin(), who.end()).append(1, '\n');
    }
    return text;
}

// Takes "0x" and one to eight upper-case digits, so v stays far below 64 bits: "0x116" gives 256 +
// 16 + 6 = 278. On failure out is left alone.
bool hex_field(std::string_view field, uint32_t limit, uint32_t& out)
{
    if (field.size() < 3 || field.size() > 10 || field.substr(0, 2) != "0x") return false;
    uint64_t v = 0;
    for (char c : field.substr(2)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        v = v * 16 + uint64_t(digit);
    }
    if (v > limit) return false;
    out = uint32_t(v);
    return true;
}

// The list back from its text; false for text this layer did not write.
bool file_list_from_text(std::string_view text, acl& out)
{
    out.entries.clear();
    // An empty text is a valid empty list. Every line must end in a newline, so a text cut off in
    // its last line is refused.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::string_view fields[4];
        // The first three fields end at a space and the fourth takes the rest of the line; a
        // surplus space lands in the SID text and fails there.
        for (int i = 0; i < 4; ++i) {
            const size_t gap = i < 3 ? line.find(' ') : line.size();
            if (gap == std::string_view::npos) return false;
            fields[i] = line.substr(0, gap);
            line.remove_prefix(i < 3 ? gap + 1 : gap);
        }
        ace a;
        uint32_t flags = 0;
        if (fields[0] == "deny") a.type = access_denied_ace_type;
        else if (fields[0] != "allow") return false;
        if (!hex_field(fields[1], 0xFF, flags) || !hex_field(fields[2], 0xFFFFFFFF, a.mask)) return false;
        a.flags = uint8_t(flags);
        if (!sid_from_string(std::u16string(fields[3].begin(), fields[3].end()), a.trustee)) return false;
        out.entries.push_back(a);
    }
    return true;
}

bool is_file_type(se_object_type type)
{
    return type == se_object_type::file || type == se_object_type::kernel_object;
}

// Null stands for every trustee that cannot be used: one given by name, one with a multiple
// trustee, or a null SID pointer.
const sid* trustee_sid(const trustee_w& t)
{
    if (t.form != trustee_form::is_sid || t.multiple_trustee || t.multiple_trustee_operation) return nullptr;
    return static_cast<const sid*>(t.name);
}

}  // namespace

bool allocate_and_initialize_sid(const sid_identifier_authority* authority, uint8_t count, uint32_t s0, uint32_t s1,
                                 uint32_t s2, uint32_t s3, uint32_t s4, uint32_t s5, uint32_t s6, uint32_t s7,
                                 sid** out)
{
    if (!out) return false;
    *out = nullptr;
    // The limit is 8, the number of sub-authority parameters, although a sid has room for 15.
    if (!authority || count == 0 || count > 8) return false;
    auto s = std::make_unique<sid>();
    std::memcpy(s->identifier_authority, authority->value, 6);
    s->sub_authority_count = count;
    const uint32_t subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    std::copy(subs, subs + count, s->sub_authority);
    *out = s.release();
    return true;
}

void* free_sid(sid* s)
{
    delete s;
    return nullptr;
}

// Reverses sid_from_string for revision 1: the authority bytes are joined highest first and
// printed in decimal.
std::u16string sid_to_string(const sid& s)
{
    uint64_t authority = 0;
    for (uint8_t b : s.identifier_authority) authority = authority << 8 | b;
    auto number = [](uint64_t v) {
        std::string t = std::to_string(v);
        return std::u16string(t.begin(), t.end());
    };
    std::u16string out = u"S-";
    out.append(number(s.revision)).append(1, u'-').append(number(authority));
    // The bound of 15 keeps the loop inside the array whatever count the struct carries.
    for (uint8_t i = 0; i < s.sub_authority_count && i < 15; ++i) out.append(1, u'-').append(number(s.sub_authority[i]));
    return out;
}

// For lists from set_entries_in_acl_w. The dacl pointer from get_security_info lies inside its
// descriptor and must not be released here.
void* local_free(acl* a)
{
    delete a;
    return nullptr;
}

// Also ends the life of the list that get_security_info handed out through dacl.
void* local_free(security_descriptor* sd)
{
    delete sd;
    return nullptr;
}

uint32_t get_security_info(handle object, se_object_type type, uint32_t information, sid** owner, sid** group,
                           acl** dacl, acl** sacl, security_descriptor** sd)
{
    // Outputs are cleared before any check, so a failed call leaves null pointers and nothing to
    // release.
    if (owner) *owner = nullptr;
    if (group) *group = nullptr;
    if (sacl) *sacl = nullptr;
    if (dacl) *dacl = nullptr;
    if (sd) *sd = nullptr;
    // Only the discretionary list, of keys, files and folders.
    if ((type != se_object_type::registry_key && !is_file_type(type)) ||
        information != dacl_security_information || !sd)
        return error_invalid_parameter;
    if (is_file_type(type)) {
        std::string text;
        if (uint32_t e = query_file_security_text(object, text)) return e;
        auto d = std::make_unique<security_descriptor>();
        if (!file_list_from_text(text, d->dacl)) return error_invalid_security_descr;
        // The descriptor stays at its heap address when ownership passes to *sd, so this inner
        // pointer remains valid.
        if (dacl) *dacl = &d->dacl;
        *sd = d.release();
        return 0;
    }
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id;
    if (lstatus r = reg_key_of(object, read_control, store, id)) return uint32_t(r);
    std::vector<machine::key_access_entry> entries;
    if (nt::status st = store->query_key_access(id, entries); !nt::success(st)) return error_from_status(st);
    auto d = std::make_unique<security_descriptor>();
    for (const machine::key_access_entry& e : entries) {
        ace a;
        a.type = e.type;
        a.flags = e.flags;
        a.mask = e.mask;
        if (!sid_from_string(e.trustee, a.trustee)) return error_internal_error;   // the store holds only what we wrote
        d->dacl.entries.push_back(a);
    }
    if (dacl) *dacl = &d->dacl;
    *sd = d.release();
    return 0;
}

uint32_t set_entries_in_acl_w(uint32_t count, const explicit_access_w* entries, const acl* old_acl, acl** new_acl)
{
    if (!new_acl) return error_invalid_parameter;
    *new_acl = nullptr;
    if (count && !entries) return error_invalid_parameter;
    auto out = std::make_unique<acl>();
    // The old list is copied, never changed; the caller still owns it.
    if (old_acl) out->entries = old_acl->entries;
    // Entries apply in order, each one seeing the list as its predecessors left it.
    for (uint32_t i = 0; i < count; ++i) {
        const explicit_access_w& e = entries[i];
        const sid* who = trustee_sid(e.trustee);
        // The inheritance value becomes the entry's flags, which are only 8 bits wide.
        if (!who || e.inheritance > 0xFF) return error_invalid_parameter;
        const uint8_t flags = uint8_t(e.inheritance);
        auto of_trustee = [&](const ace& a) { return same_sid(a.trustee, *who); };
        auto& list = out->entries;
        switch (e.mode) {
        case access_mode::set:
        case access_mode::revoke:
            // Removes allowed and denied entries alike. For set, the fall into grant then finds no
            // match and appends a single allowed entry.
            list.erase(std::remove_if(list.begin(), list.end(), of_trustee), list.end());
            if (e.mode == access_mode::revoke) break;
            [[fallthrough]];
        case access_mode::grant: {
            // Rights merge only where the flags also agree: mask 0x1 granted 0x2 becomes 0x3, but
            // with other flags a separate entry is appended. Denied entries stay.
            auto same = std::find_if(list.begin(), list.end(), [&](const ace& a) {
                return a.type == access_allowed_ace_type && a.flags == flags && of_trustee(a);
            });
            if (same != list.end())
                same->mask |= e.access_permissions;
            else
                list.push_back({access_allowed_ace_type, flags, e.access_permissions, *who});
            break;
        }
        // Denials are not merged; each adds an entry at the front, so two in one call end up in
        // reverse order.
        case access_mode::deny:
            // Denied entries come before allowed ones, as the canonical order has them.
            list.insert(list.begin(), {access_denied_ace_type, flags, e.access_permissions, *who});
            break;
        // An unknown mode or not_used fails the whole call; the partly merged copy is dropped and
        // *new_acl stays null.
        default:
            return error_invalid_parameter;
        }
    }
    *new_acl = out.release();
    return 0;
}

uint32_t set_security_info(handle object, se_object_type type, uint32_t information, const sid*, const sid*,
                           const acl* dacl, const acl*)
{
    // A null list is refused, while a list without entries is accepted and stored as empty.
    if ((type != se_object_type::registry_key && !is_file_type(type)) ||
        information != dacl_security_information || !dacl)
        return error_invalid_parameter;
    if (is_file_type(type)) {
        return set_file_security_text(object, file_list_text(*dacl));   // a list too long: invalid parameter
    }
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id;
    if (lstatus r = reg_key_of(object, write_dac, store, id)) return uint32_t(r);
    std::vector<machine::key_access_entry> entries;
    // This replaces the complete list, so entries to be kept must already be in dacl.
    for (const ace& a : dacl->entries) entries.push_back({a.type, a.flags, a.mask, sid_to_string(a.trustee)});
    return error_from_status(store->set_key_access(id, entries));
}

}  // namespace win
