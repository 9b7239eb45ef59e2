// ini_file.h: cl::ini_file, an ini file that every call reads or rewrites on
// disk, and the interface through which all ini files are used (cl::cached_ini
// overrides it); with the typed accessors that work on both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini/ini_cache.h"
#include "common/ini/ini_storage.h"

namespace cl {

class ini_file {
public:
    ini_file() = default;
    virtual ~ini_file() = default;
    ini_file(const ini_file&) = delete;
    ini_file& operator=(const ini_file&) = delete;

    // The interface. On disk every read is fresh; a rewrite opens the file
    // for reading and writing (others may only read), copies it with the
    // change into a temporary file beside it, which then takes its place.
    virtual bool read_string(std::u16string_view section, std::u16string_view key, std::u16string& value);
    virtual bool get_string(std::u16string_view section, std::u16string_view key, std::u16string& value);
    virtual bool get_string_fresh(std::u16string_view section, std::u16string_view key, std::u16string& value);
    // Stores the path and the encoding of a file this object creates.
    virtual void set_file(std::u16string_view name, bool utf8_flag);
    // what: ini_comment_lines, ini_other_lines; key lines always come.
    virtual bool get_section(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what);
    virtual bool get_section_names(std::vector<std::u16string>& names);
    virtual bool get_section_fresh(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what);
    virtual bool get_section_names_fresh(std::vector<std::u16string>& names);
    // On disk: a section counts only when it holds a line.
    virtual bool has_section(std::u16string_view section);
    virtual bool has_section_fresh(std::u16string_view section);
    // schedule: a cache writes after its delay (true) or only marks itself
    // dirty (false); on disk the change is written at once either way.
    // A change is refused (false, nothing changed) when the file would not
    // read back the section, key and value as written (ini_line.h: no CR, LF
    // or NUL anywhere, no ']' in a section name, no '=' in a key...; a
    // value's blanks are read as the reader has always read them); a
    // deletion is refused only when a name holds CR, LF or NUL.
    virtual bool put_string(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                            bool schedule);
    virtual bool delete_key(std::u16string_view section, std::u16string_view key);
    virtual bool set_section(std::u16string_view section, const std::vector<std::u16string>& lines);
    virtual bool delete_section(std::u16string_view section);
    virtual bool flush() { return true; }
    virtual bool reload_locked() { return true; }
    virtual void close() {}
    uint32_t section_count();
    uint32_t section_count_fwd() { return section_count(); }

    // Typed accessors over the interface.
    // Decimal only (no radix prefix); the default when the key is missing.
    int32_t get_int(std::u16string_view section, std::u16string_view key, int32_t def);
    bool get_bool(std::u16string_view section, std::u16string_view key, bool def);
    // The value read back under a print format ("%#k?" reads "2k" as 2000),
    // signed; value is returned unchanged when the key is missing or holds
    // no number.
    uint32_t get_scanned(std::u16string_view section, std::u16string_view key, const char* format, uint32_t value);
    bool set_int(std::u16string_view section, std::u16string_view key, int32_t value, bool schedule);
    bool set_uint(std::u16string_view section, std::u16string_view key, uint32_t value, bool schedule);
    bool set_int_sz(const char16_t* section, const char16_t* key, int32_t value, bool schedule);
    bool set_uint_sz(const char16_t* section, const char16_t* key, uint32_t value, bool schedule);
    bool set_formatted(const char16_t* section, const char16_t* key, uint8_t value, bool schedule);
    bool set_string(const char16_t* section, const char16_t* key, const std::u16string& value, bool schedule);
    // The programs' names: signed decimal, unsigned 64-bit decimal, and a
    // narrow text in the ANSI code page, each through put_string.
    bool set_formatted_int(std::u16string_view section, std::u16string_view key, int32_t value, bool schedule)
    {
        return set_int(section, key, value, schedule);
    }
    bool set_uint64(std::u16string_view section, std::u16string_view key, uint64_t value, bool schedule);
    bool set_astring(std::u16string_view section, std::u16string_view key, std::string_view value, bool schedule);
    void get_string_default(std::u16string& out, std::u16string_view section, std::u16string_view key,
                            const char16_t* def);
    void get_string_or(std::u16string& out, std::u16string_view section, std::u16string_view key,
                       const std::u16string& def);
    // False without reading when skip is set; out changes only when found.
    bool try_get_string(std::u16string_view section, std::u16string_view key, std::u16string& out, bool skip);
    // True when the key is there and not marked deleted; a cached file takes
    // its lock and first reads the file again when it has changed.
    bool key_exists(std::u16string_view section, std::u16string_view key)
    {
        std::u16string value;
        return get_string_fresh(section, key, value);
    }
    // The key lines of a section split at their first '=', untrimmed.
    void get_keys_values(std::u16string_view section, std::vector<std::u16string>& keys,
                         std::vector<std::u16string>& values);

    bool utf8 = false;              // a file this object creates is UTF-8 (else ANSI)
    std::u16string file_name;       // full Windows path
    ini_storage* storage = nullptr; // null: the default storage

protected:
    ini_storage& io() { return storage ? *storage : default_ini_storage(); }
    // Opens file_name; a failure other than a missing file is traced when
    // trace is set.
    std::unique_ptr<ini_text_file> open_file(bool read_only, bool trace, ini_open_error& error);
    // The temporary file beside the ini file ("<folder>ini<random>.tmp").
    std::unique_ptr<ini_text_file> create_temp_file(const ini_text_file& source, std::u16string* path);
    void trace_open_error(uint32_t code);
    // Whether a change may be made: a value set or a section replaced must
    // read back as written (ini_line.h); a deletion's names hold no CR, LF
    // or NUL. False, traced, when the change must be refused.
    bool writable(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    bool writable(std::u16string_view section, const std::vector<std::u16string>& lines);
    bool deletable(std::u16string_view section, std::u16string_view key = {});

private:
    bool rewrite(const struct ini_rewrite& change);
};

// The narrow text of the value read with the fresh read, in the ANSI code
// page, or the default.
std::string ini_read_ansi(ini_file& ini, std::u16string_view section, std::u16string_view key,
                          const std::string& def);
// The value when skip is false and the fresh read finds it.
bool cached_ini_get_value(ini_file& ini, std::u16string_view section, std::u16string_view key,
                          std::u16string& out, bool skip);

}  // namespace cl
