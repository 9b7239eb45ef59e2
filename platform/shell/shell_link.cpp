// shell_link.cpp: the link object's class factory, its setters and
// property store, the encoder of link files and the reader of their
// property store block.
#include "platform/shell/shell_link.h"

#include <atomic>
#include <mutex>

#include "platform/com/class_factory.h"
#include "platform/shell/shell_folders.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace shell {
namespace {

// Both limits count the terminating NUL: set refuses a length equal to the limit, so 259 and 1023
// units are the longest texts accepted.
constexpr size_t max_text = 260;
constexpr size_t max_arguments = 1024;

// Link flags of the header.
constexpr uint32_t has_link_info = 0x02, has_name = 0x04, has_working_dir = 0x10, has_arguments = 0x20,
                   has_icon_location = 0x40, is_unicode = 0x80;
constexpr uint32_t volume_id_and_local_base_path = 0x01;
constexpr uint32_t drive_fixed = 3;
constexpr uint32_t sw_shownormal = 1;

// Writes the low 16 bits, low byte first, whatever the host's byte order: 0x1234 becomes 34 12.
// Higher bits are dropped.
void put16(std::string& out, uint32_t v)
{
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}
// The low half goes first, which keeps the whole value little-endian.
void put32(std::string& out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put_zeros(std::string& out, size_t n) { out.append(n, '\0'); }

// The ANSI form of a path: characters outside ASCII become '?', as a
// conversion without a fitting code page would give.
std::string ansi(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// Writes UTF-16 units with a closing NUL, unlike put_counted, which stores a length and no
// terminator.
void put_wide_z(std::string& out, const std::u16string& text)
{
    for (char16_t c : text) put16(out, c);
    put16(out, 0);
}

// Counted Unicode text of the string-data section.
void put_counted(std::string& out, const std::u16string& text)
{
    // The count is in UTF-16 units, not bytes, and has 16 bits; texts that came through the link's
    // setters are far below that.
    put16(out, uint32_t(text.size()));
    for (char16_t c : text) put16(out, c);
}

// Builds the link information block, computing each offset from the start of the block before
// anything is written. For the target "C:\a" the volume part starts at 36, the ANSI path at 53,
// its suffix at 58, the Unicode path at 59 and its suffix at 69, giving a size of 71. The parts
// must be appended in exactly this order, or the offsets point at the wrong bytes.
std::string link_info(const std::u16string& target)
{
    constexpr uint32_t header_size = 0x24;   // with the Unicode offsets
    std::string volume;
    put32(volume, 0x11);                     // size: 16 bytes and an empty label
    put32(volume, drive_fixed);
    put32(volume, 0);                        // serial number
    put32(volume, 0x10);                     // label offset
    volume.push_back('\0');

    // Each UTF-16 unit becomes one byte, so the ANSI path has as many bytes as the target has
    // units.
    const std::string base = ansi(target);
    const uint32_t volume_offset = header_size;
    const uint32_t base_offset = volume_offset + uint32_t(volume.size());
    const uint32_t suffix_offset = base_offset + uint32_t(base.size()) + 1;
    const uint32_t base_offset_w = suffix_offset + 1;
    const uint32_t suffix_offset_w = base_offset_w + uint32_t(target.size() + 1) * 2;
    const uint32_t size = suffix_offset_w + 2;

    std::string out;
    put32(out, size);
    put32(out, header_size);
    put32(out, volume_id_and_local_base_path);
    put32(out, volume_offset);
    put32(out, base_offset);
    put32(out, 0);                           // no network location
    put32(out, suffix_offset);
    put32(out, base_offset_w);
    put32(out, suffix_offset_w);
    out += volume;
    out += base;
    out.push_back('\0');
    out.push_back('\0');                     // empty common path suffix
    put_wide_z(out, target);
    put16(out, 0);                           // empty Unicode suffix
    return out;
}

// Extra data: the property store block and the version of serialized
// property storage it holds.
constexpr uint32_t property_store_signature = 0xA0000009, property_storage_version = 0x53505331;

// The first three fields are numbers and go out little-endian; the last eight bytes are copied in
// their order.
void put_guid(std::string& out, const com::guid& g)
{
    put32(out, g.data1);
    put16(out, g.data2);
    put16(out, g.data3);
    out.append(reinterpret_cast<const char*>(g.data4), 8);
}

// Encodes one property as size, id, a zero byte, type, two padding bytes and the value. For the
// text "App" the part after the size is 4+1+2+2+4+8 = 21 bytes, padded to 24, so the size field
// says 28. Any type other than vt_lpwstr is written as a class id; set_value lets no third kind
// in.
std::string property_value(const link_property& p)
{
    std::string value;
    put32(value, p.key.pid);
    value.push_back('\0');
    put16(value, p.value.vt);
    put16(value, 0);
    if (p.value.vt == vt_lpwstr) {
        // The count includes the NUL that put_wide_z adds, and read_property relies on that.
        put32(value, uint32_t(p.value.text.size() + 1));
        put_wide_z(value, p.value.text);
        while (value.size() % 4 != 0) value.push_back('\0');
    } else {
        put_guid(value, p.value.clsid);
    }
    std::string out;
    // The size field counts its own four bytes.
    put32(out, uint32_t(value.size() + 4));
    return out + value;
}

// One serialized storage per format id, in the order of their first property.
std::string property_store_block(const std::vector<link_property>& properties)
{
    std::string stores;
    std::vector<com::guid> done;
    // Each format id not met before gathers all its properties in one storage. Keys in the order
    // A, B, A give storage A with two values, then storage B with one.
    for (const link_property& first : properties) {
        bool seen = false;
        for (const com::guid& g : done) seen = seen || g == first.key.fmtid;
        if (seen) continue;
        done.push_back(first.key.fmtid);
        std::string body;
        put32(body, property_storage_version);
        put_guid(body, first.key.fmtid);
        for (const link_property& p : properties)
            if (p.key.fmtid == first.key.fmtid) body += property_value(p);
        // A zero size ends the values of this storage; the one after the loop ends the list of
        // storages.
        put32(body, 0);
        put32(stores, uint32_t(body.size() + 4));
        stores += body;
    }
    put32(stores, 0);
    std::string out;
    // The 8 bytes added are the block's size field and its signature.
    put32(out, uint32_t(stores.size() + 8));
    put32(out, property_store_signature);
    return out + stores;
}

// Bounds-checked little-endian reads of outside bytes.
struct byte_reader {
    std::string_view bytes;
    // Stays at or below bytes.size(), because each read checks what is left before it advances.
    // The subtractions in the checks depend on this, since they are unsigned.
    size_t at = 0;
    bool u16(uint32_t& v)
    {
        if (bytes.size() - at < 2 || at > bytes.size()) return false;
        v = uint8_t(bytes[at]) | uint32_t(uint8_t(bytes[at + 1])) << 8;
        at += 2;
        return true;
    }
    bool u32(uint32_t& v)
    {
        // If only the low half can be read, the position has moved by two bytes while v keeps its
        // old value. Callers give up on false rather than retry.
        uint32_t lo = 0, hi = 0;
        if (!u16(lo) || !u16(hi)) return false;
        v = lo | hi << 16;
        return true;
    }
    bool guid(com::guid& g)
    {
        uint32_t d2 = 0, d3 = 0;
        if (!u32(g.data1) || !u16(d2) || !u16(d3) || bytes.size() - at < 8) return false;
        g.data2 = uint16_t(d2);
        g.data3 = uint16_t(d3);
        for (int i = 0; i < 8; ++i) g.data4[i] = uint8_t(bytes[at + size_t(i)]);
        at += 8;
        return true;
    }
    bool skip(size_t n)
    {
        if (bytes.size() - at < n) return false;
        at += n;
        return true;
    }
};

// Decodes the bytes of one property after its size field and appends the result to out. The view
// ends with the value, so a bad length cannot reach into the next one.
bool read_property(std::string_view value, const com::guid& fmtid, std::vector<link_property>& out)
{
    byte_reader r{value};
    link_property p;
    p.key.fmtid = fmtid;
    uint32_t type = 0, pad = 0;
    if (!r.u32(p.key.pid) || !r.skip(1) || !r.u16(type) || !r.u16(pad)) return false;
    p.value.vt = uint16_t(type);
    if (type == vt_lpwstr) {
        uint32_t length = 0;
        // The count includes the NUL, so 0 is malformed. The upper bound is the units that remain:
        // with 24 bytes and the position at 13, at most 5. It is checked before the loop, so a
        // huge count causes no long run and the reads inside cannot fail.
        if (!r.u32(length) || length == 0 || length > (value.size() - r.at) / 2) return false;
        // Stops one unit early to leave out the terminator: a count of 4 yields the three units of
        // "App".
        for (uint32_t i = 0; i + 1 < length; ++i) {
            uint32_t c = 0;
            r.u16(c);
            p.value.text.push_back(char16_t(c));
        }
    } else if (type == vt_clsid) {
        if (!r.guid(p.value.clsid)) return false;
    } else {
        return true;   // a kind links here do not carry: passed over
    }
    out.push_back(std::move(p));
    return true;
}

// Walks the storages up to the zero size that ends them; a block that runs out before it is
// malformed. On false, out may already hold properties read before the bad spot.
bool read_property_store(std::string_view block, std::vector<link_property>& out)
{
    byte_reader r{block};
    for (;;) {
        uint32_t size = 0, version = 0;
        if (!r.u32(size)) return false;
        if (size == 0) return true;
        // Sizes are counted from the start of their own field, which u32 has just passed.
        const size_t start = r.at - 4;
        com::guid fmtid;
        // The smallest storage has 24 bytes: size, version and format id. Comparing the size with
        // the bytes left, instead of adding it to start first, avoids overflow.
        if (size < 24 || size > block.size() - start || !r.u32(version) || version != property_storage_version ||
            !r.guid(fmtid))
            return false;
        const size_t end = start + size;
        for (;;) {
            uint32_t value_size = 0;
            // The next size field must lie inside this storage. The subtraction cannot wrap,
            // because end is at least 24.
            if (r.at > end - 4 || !r.u32(value_size)) return false;
            if (value_size == 0) break;
            // A value size includes its own four bytes, so a smaller one is malformed and would
            // wrap in the subtraction that follows.
            if (value_size < 4 || value_size - 4 > end - r.at) return false;
            if (!read_property(block.substr(r.at, value_size - 4), fmtid, out)) return false;
            // read_property works on its own reader, so this position has to be advanced here,
            // also for kinds it passed over.
            r.at += value_size - 4;
        }
        // Bytes between the ending zero and the declared end of the storage are skipped.
        r.at = end;
    }
}

// A link object with three COM interfaces over one reference count. The text setters write
// straight to fields, while set_value collects properties in pending until commit copies them
// over. save encodes fields only, so properties set without a commit do not reach the file.
class shell_link final : public ishell_link_w, public ipersist_file, public iproperty_store {
public:
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        // Each interface has its own IUnknown base, so the cast has to name one. IUnknown is
        // answered through ishell_link_w each time, which keeps the pointer equal for identity
        // comparisons as COM requires.
        if (iid == com::iid_iunknown || iid == iid_ishell_link_w) *out = static_cast<ishell_link_w*>(this);
        else if (iid == iid_ipersist_file) *out = static_cast<ipersist_file*>(this);
        else if (iid == iid_iproperty_store) *out = static_cast<iproperty_store*>(this);
        else {
            *out = nullptr;
            return com::e_nointerface;
        }
        add_ref();
        return com::s_ok;
    }
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override
    {
        // The count is kept in a local because refs no longer exists after the delete.
        uint32_t n = --refs;
        if (n == 0) delete this;
        return n;
    }

    com::hresult set_description(const char16_t* text) override { return set(fields.description, text, max_text); }
    com::hresult set_arguments(const char16_t* text) override { return set(fields.arguments, text, max_arguments); }
    com::hresult set_path(const char16_t* target) override { return set(fields.target, target, max_text); }
    com::hresult set_working_directory(const char16_t* dir) override
    {
        return set(fields.working_directory, dir, max_text);
    }
    com::hresult set_icon_location(const char16_t* file, int index) override
    {
        com::hresult h = set(fields.icon_file, file, max_text);
        // The index changes only once the file name was accepted, so a refused call leaves the old
        // pair intact.
        if (com::succeeded(h)) fields.icon_index = index;
        return h;
    }

    com::hresult set_value(const property_key& key, const prop_variant& value) override
    {
        // Only the two kinds that property_value can encode are let in.
        if (value.vt != vt_lpwstr && value.vt != vt_clsid) return com::e_invalidarg;
        // Replacing in place keeps one entry per key and the position of its first setting, which
        // also fixes the order in the file.
        for (link_property& p : pending)
            if (p.key == key) {
                p.value = value;
                return com::s_ok;
            }
        pending.push_back({key, value});
        return com::s_ok;
    }
    com::hresult commit() override
    {
        // A copy, not a move: pending keeps its entries, so a later set_value and commit add to
        // the earlier properties instead of replacing the set.
        fields.properties = pending;
        return com::s_ok;
    }

    // Writes the link in one go and removes the file again when the write fails or falls short.
    // The target must be set, but it need not exist.
    com::hresult save(const char16_t* file, bool) override
    {
        if (!file || fields.target.empty()) return com::e_invalidarg;
        // Works on a copy, so the attributes looked up for this save do not stay in the object.
        // For a target that cannot be found they remain 0.
        link_fields link = fields;
        const uint32_t attributes = win::get_file_attributes_w(link.target.c_str());
        if (attributes != win::invalid_file_attributes) link.target_attributes = attributes;
        const std::string bytes = link_file_bytes(link);
        win::handle h = win::create_file_w(file, win::generic_write, 0, nullptr, win::create_always,
                                           win::file_attribute_normal, nullptr);
        if (h == win::invalid_handle_value) return error_result();
        uint32_t written = 0;
        const bool ok = win::write_file(h, bytes.data(), uint32_t(bytes.size()), &written, nullptr) &&
                        written == bytes.size();
        // Read before the handle is closed and the file deleted, since both calls may change the
        // last error. It is put back below so that error_result and the caller see the cause of
        // the failed write.
        const uint32_t error = win::get_last_error();
        win::close_handle(h);
        if (ok) return com::s_ok;
        win::delete_file_w(file);
        win::set_last_error(error);
        return error_result();
    }

private:
    // Checks the text before assigning, so a null or overlong one leaves the field as it was. An
    // empty text is accepted and clears the field, which also drops it from the file.
    static com::hresult set(std::u16string& field, const char16_t* text, size_t limit)
    {
        if (!text) return com::e_pointer;
        std::u16string value(text);
        if (value.size() >= limit) return com::e_invalidarg;
        field = std::move(value);
        return com::s_ok;
    }
    static com::hresult error_result()
    {
        const uint32_t e = win::get_last_error();
        // Wraps a Win32 error as an HRESULT: error 5 becomes 0x80070005. With no error recorded,
        // as after a short write that set none, the result is e_fail.
        return e ? com::hresult(0x80070000 | (e & 0xFFFF)) : com::e_fail;
    }

    ~shell_link() = default;
    std::atomic<uint32_t> refs{1};
    link_fields fields;
    std::vector<link_property> pending;
};

using shell_link_factory = com::process_class_factory<shell_link, ishell_link_w>;

}  // namespace

std::string link_file_bytes(const link_fields& link)
{
    // The flags tell a reader which sections follow, so each bit must match a section written
    // below. Empty texts get neither bit nor section.
    uint32_t flags = has_link_info | is_unicode;
    if (!link.description.empty()) flags |= has_name;
    if (!link.working_directory.empty()) flags |= has_working_dir;
    if (!link.arguments.empty()) flags |= has_arguments;
    if (!link.icon_file.empty()) flags |= has_icon_location;

    std::string out;
    put32(out, 0x4C);                                     // header size
    // The bytes of clsid_shell_link as put_guid would write them: 0x00021401 becomes 01 14 02 00.
    const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    out.append(reinterpret_cast<const char*>(clsid), sizeof clsid);
    put32(out, flags);
    put32(out, link.target_attributes);
    put_zeros(out, 24);                                   // creation, access and write times
    put32(out, link.target_size);
    put32(out, uint32_t(link.icon_index));
    put32(out, sw_shownormal);
    put_zeros(out, 2 + 2 + 4 + 4);                        // hot key and reserved fields
    out += link_info(link.target);
    // The texts carry no tag, only a count, so this order is the only thing that tells them apart;
    // read_link_properties passes them in the same order.
    if (flags & has_name) put_counted(out, link.description);
    if (flags & has_working_dir) put_counted(out, link.working_directory);
    if (flags & has_arguments) put_counted(out, link.arguments);
    if (flags & has_icon_location) put_counted(out, link.icon_file);
    if (!link.properties.empty()) out += property_store_block(link.properties);
    put32(out, 0);                                        // end of the extra data
    return out;
}

// Steps over everything ahead of the extra data by the sizes stored there, then collects the
// properties of the blocks with the property store signature. A file without such a block gives
// true and an empty list. On false, out may hold a partial result.
bool read_link_properties(std::string_view file, std::vector<link_property>& out)
{
    out.clear();
    byte_reader r{file};
    uint32_t header = 0, flags = 0, size = 0;
    // The header size must be checked first. The 4+16+4 = 24 bytes read so far are then taken off
    // it, which leaves 52 to skip.
    if (!r.u32(header) || header != 0x4C || !r.skip(16) || !r.u32(flags) || !r.skip(header - 24)) return false;
    if (flags & 0x01) {                                   // item id list
        if (!r.u16(size) || !r.skip(size)) return false;
    }
    if (flags & has_link_info) {
        const size_t start = r.at;
        if (!r.u32(size) || size < 4) return false;
        // The size includes its own field, so the reader goes back before skipping the whole
        // section.
        r.at = start;
        if (!r.skip(size)) return false;
    }
    // The bits are taken in the order their texts are stored. link_file_bytes does not set 0x08,
    // but links from elsewhere may, and its text has to be passed to reach the next one.
    for (uint32_t bit : {has_name, 0x08u, has_working_dir, has_arguments, has_icon_location}) {
        if (!(flags & bit)) continue;
        // The count is in characters, so 5 of them take 10 bytes in a Unicode link and 5
        // otherwise.
        if (!r.u16(size) || !r.skip(size * ((flags & is_unicode) ? 2u : 1u))) return false;
    }
    for (;;) {
        const size_t start = r.at;
        uint32_t signature = 0;
        if (!r.u32(size)) return false;
        // A size below 4 cannot even cover its own field and marks the end of the extra data,
        // which link_file_bytes writes as 0.
        if (size < 4) return true;
        // A block holds at least its size and signature, 8 bytes, and must end within the file.
        if (size < 8 || size > file.size() - start || !r.u32(signature)) return false;
        if (signature == property_store_signature && !read_property_store(file.substr(r.at, size - 8), out))
            return false;
        // The jump is counted from the block's start, so blocks with other signatures are passed
        // whole and the position is right whatever was read inside.
        r.at = start + size;
    }
}

void register_shell_classes()
{
    static std::once_flag once;
    // sh_get_malloc comes here on each call, but the registration runs once, also when threads
    // race.
    std::call_once(once, [] {
        // The factory is static because its address is handed to COM and has to outlive this call.
        // The cookie is not kept, so nothing here can revoke the registration.
        static shell_link_factory factory;
        uint32_t cookie = 0;
        com::co_register_class_object(clsid_shell_link, &factory, cookie);
    });
}

}  // namespace shell
