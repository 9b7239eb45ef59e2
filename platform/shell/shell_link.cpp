// shell_link.cpp: the link object's class factory, its setters and the
// encoder of link files.
#include "platform/shell/shell_link.h"

#include <atomic>
#include <mutex>

#include "platform/shell/shell_folders.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace shell {
namespace {

constexpr size_t max_text = 260;
constexpr size_t max_arguments = 1024;

// Link flags of the header.
constexpr uint32_t has_link_info = 0x02, has_name = 0x04, has_working_dir = 0x10, has_arguments = 0x20,
                   has_icon_location = 0x40, is_unicode = 0x80;
constexpr uint32_t volume_id_and_local_base_path = 0x01;
constexpr uint32_t drive_fixed = 3;
constexpr uint32_t sw_shownormal = 1;

void put16(std::string& out, uint32_t v)
{
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}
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

void put_wide_z(std::string& out, const std::u16string& text)
{
    for (char16_t c : text) put16(out, c);
    put16(out, 0);
}

// Counted Unicode text of the string-data section.
void put_counted(std::string& out, const std::u16string& text)
{
    put16(out, uint32_t(text.size()));
    for (char16_t c : text) put16(out, c);
}

std::string link_info(const std::u16string& target)
{
    constexpr uint32_t header_size = 0x24;   // with the Unicode offsets
    std::string volume;
    put32(volume, 0x11);                     // size: 16 bytes and an empty label
    put32(volume, drive_fixed);
    put32(volume, 0);                        // serial number
    put32(volume, 0x10);                     // label offset
    volume.push_back('\0');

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

class shell_link final : public ishell_link_w, public ipersist_file {
public:
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        if (iid == com::iid_iunknown || iid == iid_ishell_link_w) *out = static_cast<ishell_link_w*>(this);
        else if (iid == iid_ipersist_file) *out = static_cast<ipersist_file*>(this);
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
        if (com::succeeded(h)) fields.icon_index = index;
        return h;
    }

    com::hresult save(const char16_t* file, bool) override
    {
        if (!file || fields.target.empty()) return com::e_invalidarg;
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
        const uint32_t error = win::get_last_error();
        win::close_handle(h);
        if (ok) return com::s_ok;
        win::delete_file_w(file);
        win::set_last_error(error);
        return error_result();
    }

private:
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
        return e ? com::hresult(0x80070000 | (e & 0xFFFF)) : com::e_fail;
    }

    ~shell_link() = default;
    std::atomic<uint32_t> refs{1};
    link_fields fields;
};

class shell_link_factory final : public com::iclass_factory {
public:
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        if (iid == com::iid_iunknown || iid == com::iid_iclass_factory) {
            *out = static_cast<com::iclass_factory*>(this);
            return com::s_ok;
        }
        *out = nullptr;
        return com::e_nointerface;
    }
    uint32_t add_ref() override { return 1; }    // lives for the process
    uint32_t release() override { return 1; }
    com::hresult create_instance(com::iunknown* outer, const com::guid& iid, void** out) override
    {
        if (outer) return com::class_e_noaggregation;
        auto* link = new shell_link;
        com::hresult h = static_cast<ishell_link_w*>(link)->query_interface(iid, out);
        static_cast<ishell_link_w*>(link)->release();
        return h;
    }
    com::hresult lock_server(bool) override { return com::s_ok; }
};

}  // namespace

std::string link_file_bytes(const link_fields& link)
{
    uint32_t flags = has_link_info | is_unicode;
    if (!link.description.empty()) flags |= has_name;
    if (!link.working_directory.empty()) flags |= has_working_dir;
    if (!link.arguments.empty()) flags |= has_arguments;
    if (!link.icon_file.empty()) flags |= has_icon_location;

    std::string out;
    put32(out, 0x4C);                                     // header size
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
    if (flags & has_name) put_counted(out, link.description);
    if (flags & has_working_dir) put_counted(out, link.working_directory);
    if (flags & has_arguments) put_counted(out, link.arguments);
    if (flags & has_icon_location) put_counted(out, link.icon_file);
    put32(out, 0);                                        // no extra data blocks
    return out;
}

void register_shell_classes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static shell_link_factory factory;
        uint32_t cookie = 0;
        com::co_register_class_object(clsid_shell_link, &factory, cookie);
    });
}

}  // namespace shell
