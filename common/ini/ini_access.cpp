// ini_access.cpp: typed readers and writers over the ini interface; they call
// its virtual operations, so they serve a cached and a plain ini file alike.
#include "common/ini/ini_file.h"

#include "common/format/format.h"
#include "common/ini/ini_line.h"
#include "common/sync/build.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/text/scan_value.h"

namespace cl {

namespace {

// The driver's numeric readers look at the cache only; the programs' look
// at the file's time stamp first.
bool read_for_number(ini_file& ini, std::u16string_view section, std::u16string_view key, std::u16string& value)
{
    // Neither function here is a template, so both branches must compile in each build although
    // only one is kept.
    if constexpr (kernel_build)
        return ini.get_string(section, key, value);
    else
        return ini.get_string_fresh(section, key, value);
}

}  // namespace

// With skip set, the ini is not asked at all and out keeps what it held; the caller sees the same
// false as for a failed read.
bool cached_ini_get_value(ini_file& ini, std::u16string_view section, std::u16string_view key,
                          std::u16string& out, bool skip)
{
    return !skip && ini.get_string_fresh(section, key, out);
}

// def stands in only for a failed read. A value that is found goes to str_to_int, whatever its
// text.
int32_t ini_file::get_int(std::u16string_view section, std::u16string_view key, int32_t def)
{
    std::u16string v;
    return read_for_number(*this, section, key, v) ? str_to_int(v, false) : def;
}

// Reads through get_string in both builds, unlike get_int, which takes the fresh read outside the
// driver. Any nonzero number counts as true: 2 gives true, 0 gives false.
bool ini_file::get_bool(std::u16string_view section, std::u16string_view key, bool def)
{
    std::u16string v;
    return get_string(section, key, v) ? str_to_uint(v, false) != 0 : def;
}

uint32_t ini_file::get_scanned(std::u16string_view section, std::u16string_view key, const char* format,
                               uint32_t value)
{
    std::u16string v;
    // value doubles as the default: when the read fails, the scan is not run and the caller's
    // number comes back unchanged.
    if (cached_ini_get_value(*this, section, key, v, false))
        scan_value(v.c_str(), format, value, true);
    return value;
}

bool ini_file::set_int(std::u16string_view section, std::u16string_view key, int32_t value, bool schedule)
{
    return put_string(section, key, format(u"%?", value), schedule);
}

bool ini_file::set_uint(std::u16string_view section, std::u16string_view key, uint32_t value, bool schedule)
{
    return put_string(section, key, format(u"%?", value), schedule);
}

bool ini_file::set_uint64(std::u16string_view section, std::u16string_view key, uint64_t value, bool schedule)
{
    return put_string(section, key, format(u"%?", value), schedule);
}

bool ini_file::set_astring(std::u16string_view section, std::u16string_view key, std::string_view value,
                           bool schedule)
{
    return put_string(section, key, to_wide(cp_acp, std::string(value)), schedule);
}

// section and key become string views by measuring up to the terminating zero, so neither pointer
// may be null.
bool ini_file::set_int_sz(const char16_t* section, const char16_t* key, int32_t value, bool schedule)
{
    return set_int(section, key, value, schedule);
}

bool ini_file::set_uint_sz(const char16_t* section, const char16_t* key, uint32_t value, bool schedule)
{
    return set_uint(section, key, value, schedule);
}

bool ini_file::set_formatted(const char16_t* section, const char16_t* key, uint8_t value, bool schedule)
{
    // Widened so that the formatter gets a 32-bit number and not a character type: 65 is meant to
    // be stored as the digits 65, not as the letter A.
    return put_string(section, key, format(u"%?", uint32_t(value)), schedule);
}

bool ini_file::set_string(const char16_t* section, const char16_t* key, const std::u16string& value, bool schedule)
{
    // The text is an argument and not the pattern, so a percent sign inside it is not taken for a
    // placeholder.
    return put_string(section, key, format(u"%?", value), schedule);
}

void ini_file::get_string_default(std::u16string& out, std::u16string_view section, std::u16string_view key,
                                  const char16_t* def)
{
    // A null def is allowed and gives an empty string.
    if (!get_string_fresh(section, key, out))
        out = def ? def : u"";
}

void ini_file::get_string_or(std::u16string& out, std::u16string_view section, std::u16string_view key,
                             const std::u16string& def)
{
    if (!get_string_fresh(section, key, out))
        out = def;
}

// The counterpart of cached_ini_get_value that reads through get_string instead of the fresh read.
bool ini_file::try_get_string(std::u16string_view section, std::u16string_view key, std::u16string& out, bool skip)
{
    return !skip && get_string(section, key, out);
}

void ini_file::get_keys_values(std::u16string_view section, std::vector<std::u16string>& keys,
                               std::vector<std::u16string>& values)
{
    // Cleared before the read, so a section that cannot be read leaves both lists empty instead of
    // holding old content.
    keys.clear();
    values.clear();
    std::vector<std::u16string> lines;
    // With 0 for what, ini_cache::read_section passes over comments and other plain lines and
    // gives key lines only.
    if (!get_section(section, lines, 0))
        return;
    std::u16string k, v;
    for (const std::u16string& line : lines) {
        // Both lists grow together, so keys[i] belongs to values[i]. Repeated keys are kept in
        // line order: a=1 and a=2 give two pairs.
        if (split_key_value(line, k, v)) {
            keys.push_back(k);
            values.push_back(v);
        }
    }
}

std::string ini_read_ansi(ini_file& ini, std::u16string_view section, std::u16string_view key,
                          const std::string& def)
{
    std::u16string v;
    // Only the stored text is converted; def is returned as it is. A key stored with an empty
    // value counts as found and does not give def.
    return ini.get_string_fresh(section, key, v) ? to_multibyte(v) : def;
}

}  // namespace cl
