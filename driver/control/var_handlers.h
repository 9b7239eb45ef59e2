// var_handlers.h: the variable handler family of the "set" and "gset"
// commands: a handler points at a variable and parses, prints, checks, loads
// and saves it; the ini handlers keep persistent globals in global.ini
// [param] with a registry copy that the driver can read at boot.
#pragma once

#include <cstdint>
#include <string>

#include "common/address/address.h"
#include "driver/common/runtime.h"

class global_settings;

// Command flags that "set" and "gset" hand to print and parse.
inline constexpr uint32_t var_flag_hidden = 0x1;   // "-hidden": list unlisted variables too
inline constexpr uint32_t var_flag_ip = 0x2;       // "-ip": speeds as IP rates (per-port handlers)

// Scan formats of the handlers: decimal and binary unit suffixes, or plain.
inline constexpr const char* scan_k = "%#k?";
inline constexpr const char* scan_kk = "%#K?";
inline constexpr const char* scan_plain = "%?";

class var_type_handler_base : public rt::pool_object {
public:
    var_type_handler_base(int listed, const char* scan_format) : listed(listed), scan_format(scan_format) {}
    // Destroys the handler, never the variable.
    virtual ~var_type_handler_base() = default;
    var_type_handler_base(const var_type_handler_base&) = delete;
    var_type_handler_base& operator=(const var_type_handler_base&) = delete;

    // Reads a value at the cursor (moving it past what was read), checks and
    // stores it and runs changed; false leaves the variable untouched.
    virtual bool parse(const char16_t*& cursor, uint32_t flags) = 0;
    virtual std::u16string print(uint32_t flags) = 0;
    // Initialises the variable from its persistent sources.
    virtual void load_ini(const char16_t* name) {}
    // Writes the value to its persistent sources; true only when the ini
    // file was written.
    virtual bool save(const char16_t* name) { return false; }
    // The text for "-?"; empty when there is none.
    virtual std::u16string help() { return {}; }
    virtual bool available() { return true; }

    int listed;                // 0: shown only by a listing with "-hidden"
    const char* scan_format;   // scan_k, scan_kk or scan_plain
};

// How a scan of one value at a cursor went: nothing read, a number that the
// variable's type cannot hold, or a value.
enum class var_scan : uint8_t { none, out_of_range, ok };

template <typename T>
class var_type_handler : public var_type_handler_base {
public:
    var_type_handler(T* value, int listed, const char* scan_format, const bool* avail_flag = nullptr)
        : var_type_handler_base(listed, scan_format), value(value), avail_flag(avail_flag)
    {
    }

    bool parse(const char16_t*& cursor, uint32_t flags) override;
    std::u16string print(uint32_t flags) override;
    bool available() override { return !avail_flag || *avail_flag; }
    virtual bool valid(const T& candidate) { return true; }
    // After a value was stored; flags 0 when called from load_ini.
    virtual void changed(uint32_t flags) {}

    // Numbers under scan_format, signed for int; addresses by their parsers.
    // The cursor moves only when something was read. A number is scanned 64
    // bits wide and refused when it does not fit T (a switch: 32 bits), so
    // that 66425 never narrows into a 16-bit variable as 889, nor 2^64 wraps
    // into a 64-bit one as 0.
    var_scan scan(const char16_t*& cursor, T& out) const;

    T* value;                  // owned by whoever owns the variable
    const bool* avail_flag;    // null: always available
};

// A persistent global: global.ini [param] under the variable's name, and a
// registry copy (under the owner's registry path) while it differs from its
// default.
template <typename T>
class var_type_ini_handler : public var_type_handler<T> {
public:
    var_type_ini_handler(T* value, int listed, const char* scan_format, T default_value, global_settings* owner)
        : var_type_handler<T>(value, listed, scan_format), default_value(default_value), owner(owner)
    {
    }

    // With global.ini loaded the ini value (or the default) wins and the
    // registry copy is brought in line; before that the registry copy or the
    // default. Runs changed(0) in both cases.
    void load_ini(const char16_t* name) override;
    bool save(const char16_t* name) override;
    // True when the registry copy supplied a valid value; an invalid copy is
    // deleted.
    virtual bool load_reg(const char16_t* name);
    // Writes the copy, or deletes it when the value is the default.
    virtual void save_reg(const char16_t* name);

    T default_value;
    global_settings* owner;

protected:
    void delete_reg(const char16_t* name);
    std::u16string ini_text() const;
};

template <typename T>
class var_type_ini_handler_limited : public var_type_ini_handler<T> {
public:
    var_type_ini_handler_limited(T* value, int listed, const char* scan_format, T default_value,
                                 global_settings* owner, T minimum, T maximum)
        : var_type_ini_handler<T>(value, listed, scan_format, default_value, owner), minimum(minimum), maximum(maximum)
    {
    }
    bool valid(const T& v) override { return minimum <= v && v <= maximum; }

    T minimum, maximum;   // inclusive
};

// Tells every port about a change (and once at registration).
template <typename T>
class var_type_ini_creq_handler : public var_type_ini_handler<T> {
public:
    var_type_ini_creq_handler(T* value, int listed, const char* scan_format, T default_value, global_settings* owner,
                              int notify_type)
        : var_type_ini_handler<T>(value, listed, scan_format, default_value, owner), notify_type(notify_type)
    {
    }
    void changed(uint32_t flags) override;

    int notify_type;
};

// A range without persistence: per-port variables.
template <typename T>
class var_type_handler_limited : public var_type_handler<T> {
public:
    var_type_handler_limited(T* value, int listed, const char* scan_format, T minimum, T maximum,
                             const bool* avail_flag = nullptr)
        : var_type_handler<T>(value, listed, scan_format, avail_flag), minimum(minimum), maximum(maximum)
    {
    }
    bool valid(const T& v) override { return minimum <= v && v <= maximum; }

    T minimum, maximum;
};

// The value types in use; their members are built in var_handlers.cpp.
extern template class var_type_handler<bool>;
extern template class var_type_handler<uint8_t>;
extern template class var_type_handler<uint16_t>;
extern template class var_type_handler<int32_t>;
extern template class var_type_handler<uint32_t>;
extern template class var_type_handler<uint64_t>;
extern template class var_type_handler<cl::ip_adr>;
extern template class var_type_handler<cl::ipv6_adr>;
extern template class var_type_handler<cl::dual_ip_adr>;
extern template class var_type_ini_handler<bool>;
extern template class var_type_ini_handler<uint8_t>;
extern template class var_type_ini_handler<uint16_t>;
extern template class var_type_ini_handler<int32_t>;
extern template class var_type_ini_handler<uint32_t>;
extern template class var_type_ini_handler<uint64_t>;
extern template class var_type_ini_handler<cl::ip_adr>;
extern template class var_type_ini_handler<cl::ipv6_adr>;
extern template class var_type_ini_creq_handler<bool>;
extern template class var_type_ini_creq_handler<int32_t>;
