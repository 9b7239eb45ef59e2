// var_handlers.cpp: parsing, printing, loading and saving of the handler
// family for each value type in use.
#include "driver/control/var_handlers.h"

#include <limits>
#include <type_traits>

#include "common/address/address_parse.h"
#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/text/scan_value.h"
#include "driver/control/global_settings.h"
#include "driver/control/global_settings_standin.h"
#include "driver/control/var_registry.h"

namespace {

// Marks the types that go to the registry as whole values instead of as a REG_DWORD. load_reg and
// save_reg must choose by the same test, or one could not read what the other wrote.
template <typename T>
constexpr bool is_address = std::is_same_v<T, cl::ip_adr> || std::is_same_v<T, cl::ipv6_adr> ||
                            std::is_same_v<T, cl::dual_ip_adr>;

// Values up to 32 bits travel in the registry as a REG_DWORD; false when the
// number does not fit T.
template <typename T>
bool from_dword(uint32_t raw, T& out)
{
    if constexpr (std::is_same_v<T, bool>) {
        out = raw != 0;
    } else if constexpr (std::is_signed_v<T>) {
        // Takes the 32 bits as a signed pattern: 0xFFFFFFFD becomes -3. The only signed type
        // instantiated here is int32_t, so nothing is cut off.
        out = T(int32_t(raw));
    } else {
        // For uint16_t, 65535 passes and 70000 is refused rather than truncated.
        if (raw > std::numeric_limits<T>::max())
            return false;
        out = T(raw);
    }
    return true;
}

}  // namespace

// Reads one value of type T at the cursor. "none" means that no value was found and "out_of_range"
// that a number was read but does not fit; load_ini depends on the difference. "out" is assigned a
// number only after its range check.
template <typename T>
var_scan var_type_handler<T>::scan(const char16_t*& cursor, T& out) const
{
    if constexpr (std::is_same_v<T, cl::ip_adr>) {
        return cl::parse_ipv4_w(cursor, out) ? var_scan::ok : var_scan::none;
    } else if constexpr (std::is_same_v<T, cl::ipv6_adr>) {
        return cl::parse_ipv6_bracketed_w(cursor, out) ? var_scan::ok : var_scan::none;
    } else if constexpr (std::is_same_v<T, cl::dual_ip_adr>) {
        return cl::parse_dual_ip_w(cursor, out) ? var_scan::ok : var_scan::none;
    } else {
        uint64_t v = 0;
        bool overflow = false;
        const char16_t* end = cl::scan_value64(cursor, scan_format, v, std::is_signed_v<T>, overflow);
        // An end that has not moved means that no number was there, and the cursor stays put.
        if (end == cursor)
            return var_scan::none;
        // The cursor moves before the range checks, so a number that is too large is still
        // consumed.
        cursor = end;
        if (overflow)
            return var_scan::out_of_range;
        if constexpr (std::is_same_v<T, bool>) {
            // Any number that fits the 32-bit word of the switch: non-zero is on.
            if (v > std::numeric_limits<uint32_t>::max())
                return var_scan::out_of_range;
            out = v != 0;
        } else if constexpr (std::is_signed_v<T>) {
            // The scanner delivers signed input as a 64-bit pattern, so it is turned back into a
            // signed number before the comparison with the limits of T.
            const int64_t s = int64_t(v);
            if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
                return var_scan::out_of_range;
            out = T(s);
        } else {
            if (v > std::numeric_limits<T>::max())
                return var_scan::out_of_range;
            out = T(v);
        }
        return var_scan::ok;
    }
}

// Reads into a local and stores it only when both the scan and valid() accept it, so a refused
// input leaves the variable unchanged. The cursor may have moved all the same.
template <typename T>
bool var_type_handler<T>::parse(const char16_t*& cursor, uint32_t flags)
{
    if (!available())
        return false;
    T v{};
    if (scan(cursor, v) != var_scan::ok || !valid(v))
        return false;
    *value = v;
    // Called after the store, so an override of changed() sees the new value.
    changed(flags);
    return true;
}

template <typename T>
std::u16string var_type_handler<T>::print(uint32_t)
{
    return cl::format(u"%?", *value);
}

template <typename T>
std::u16string var_type_ini_handler<T>::ini_text() const
{
    return cl::format(u"%?", *this->value);
}

// Gives the ini file precedence and keeps the registry in step with it. When the file is not
// loaded, the registry value is used, and failing that the default.
template <typename T>
void var_type_ini_handler<T>::load_ini(const char16_t* name)
{
    if (owner && owner->ini_loaded()) {
        // Starting from the default makes a missing key count as the default, which then also
        // clears the registry entry through save_reg.
        T v = default_value;
        bool fits = true;
        std::u16string text;
        if (cl::cached_ini_get_value(*owner->ini, owner->section, name, text, false)) {
            const char16_t* cursor = text.c_str();
            // A text that does not scan leaves the default.
            fits = this->scan(cursor, v) != var_scan::out_of_range;
        }
        // A number out of range or refused by valid() leaves the variable as it was and drops the
        // registry entry. For a uint8_t, "300" ends up here.
        if (fits && this->valid(v)) {
            *this->value = v;
            save_reg(name);   // written, or deleted when it is the default
        } else {
            delete_reg(name);
        }
    } else if (!load_reg(name)) {
        *this->value = default_value;
    }
    // Runs on all paths, even when the value stayed the same.
    this->changed(0);
}

// The registry is updated even when the ini file is not loaded. The result speaks only for the ini
// file: false means that the value did not get there.
template <typename T>
bool var_type_ini_handler<T>::save(const char16_t* name)
{
    save_reg(name);
    if (!owner || !owner->ini_loaded())
        return false;
    return owner->ini->put_string(owner->section, name, ini_text(), true);
}

// Returns true only when a usable value was stored. An entry that does not fit T or fails valid()
// is deleted, so it is not met again at the next load.
template <typename T>
bool var_type_ini_handler<T>::load_reg(const char16_t* name)
{
    if (!owner)
        return false;
    T v{};
    bool fits = true;
    if constexpr (is_address<T> || std::is_same_v<T, uint64_t>) {
        if (!var_registry::read(owner->reg_path, name, v))
            return false;
    } else {
        uint32_t raw = 0;
        if (!var_registry::read(owner->reg_path, name, raw))
            return false;
        fits = from_dword(raw, v);
    }
    if (fits && this->valid(v)) {
        *this->value = v;
        return true;
    }
    delete_reg(name);
    return false;
}

template <typename T>
void var_type_ini_handler<T>::save_reg(const char16_t* name)
{
    if (!owner)
        return;
    const T& v = *this->value;
    // Only values that differ from the default are kept in the registry; going back to the default
    // removes the entry.
    if (v == default_value) {
        var_registry::remove(owner->reg_path, name);
    } else if constexpr (is_address<T> || std::is_same_v<T, uint64_t>) {
        var_registry::write(owner->reg_path, name, v);
    } else {
        // int travels as its 32-bit pattern.
        var_registry::write(owner->reg_path, name, uint32_t(v));
    }
}

template <typename T>
void var_type_ini_handler<T>::delete_reg(const char16_t* name)
{
    if (owner)
        var_registry::remove(owner->reg_path, name);
}

// Replaces the change hook with a notice to the clients. It follows each successful parse() and
// each load_ini(), whatever the flags.
template <typename T>
void var_type_ini_creq_handler<T>::changed(uint32_t)
{
    clients_notify_all(notify_type, 0);
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here. A handler for a new type needs its own line.
template class var_type_handler<bool>;
template class var_type_handler<uint8_t>;
template class var_type_handler<uint16_t>;
template class var_type_handler<int32_t>;
template class var_type_handler<uint32_t>;
template class var_type_handler<uint64_t>;
template class var_type_handler<cl::ip_adr>;
template class var_type_handler<cl::ipv6_adr>;
template class var_type_handler<cl::dual_ip_adr>;
// cl::dual_ip_adr has a plain handler only; there is no ini instantiation for it.
template class var_type_ini_handler<bool>;
template class var_type_ini_handler<uint8_t>;
template class var_type_ini_handler<uint16_t>;
template class var_type_ini_handler<int32_t>;
template class var_type_ini_handler<uint32_t>;
template class var_type_ini_handler<uint64_t>;
template class var_type_ini_handler<cl::ip_adr>;
template class var_type_ini_handler<cl::ipv6_adr>;
// Instantiating a class does not instantiate the members of its base, so these two types also need
// their var_type_ini_handler and var_type_handler lines above.
template class var_type_ini_creq_handler<bool>;
template class var_type_ini_creq_handler<int32_t>;
