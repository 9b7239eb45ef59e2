// var_registry.cpp: the registry copies of the global variables through the
// library's registry key.
#include "driver/control/var_registry.h"

#include "common/registry/reg_key.h"
#include "platform/nt/irql.h"
#include "platform/nt/registry.h"

namespace {

// Serves both number overloads. V and type have to agree in width, since the query is given sizeof
// out as the buffer size: 4 bytes with REG_DWORD, 8 with REG_QWORD. If the key cannot be opened,
// the query is skipped and the result is false.
template <typename V>
bool read_fixed(const std::u16string& key_path, const char16_t* name, uint32_t type, V& out)
{
    cl::reg_key key;
    return cl::reg_key_open_wstring(key, key_path, nullptr, nt::key_read) &&
           cl::reg_key_query(key, name, &out, sizeof out, type);
}

// Writes and deletions are file work: PASSIVE_LEVEL only.
bool open_for_write(cl::reg_key& key, const std::u16string& key_path)
{
    // The IRQL test stands first so that nothing reaches the registry when it fails. Non-volatile
    // creation lets the key survive a restart, which the read at boot depends on.
    return nt::current_irql() == nt::passive_level &&
           cl::reg_key_create(key, key_path.c_str(), nullptr, nt::reg_option_non_volatile, nt::key_write);
}

}  // namespace

namespace var_registry {

bool read(const std::u16string& key_path, const char16_t* name, uint32_t& out)
{
    return read_fixed(key_path, name, cl::reg_dword, out);
}

bool read(const std::u16string& key_path, const char16_t* name, uint64_t& out)
{
    return read_fixed(key_path, name, cl::reg_qword, out);
}

// Addresses are stored as text, so they go through the address query instead of read_fixed.
bool read(const std::u16string& key_path, const char16_t* name, cl::ip_adr& out)
{
    cl::reg_key key;
    return cl::reg_key_open_wstring(key, key_path, nullptr, nt::key_read) &&
           cl::reg_key_query_ip_adr(key, name, out);
}

bool read(const std::u16string& key_path, const char16_t* name, cl::ipv6_adr& out)
{
    cl::reg_key key;
    return cl::reg_key_open_wstring(key, key_path, nullptr, nt::key_read) &&
           cl::reg_key_query_ipv6_adr(key, name, out);
}

void write(const std::u16string& key_path, const char16_t* name, uint32_t value)
{
    cl::reg_key key;
    if (open_for_write(key, key_path))
        cl::reg_key_set(key, name, &value, sizeof value, cl::reg_dword);
}

// The argument's type picks the registry type: a 5 passed as uint64_t is stored as an 8-byte
// REG_QWORD, which the uint32_t read refuses. A variable must therefore be written and read at the
// same width.
void write(const std::u16string& key_path, const char16_t* name, uint64_t value)
{
    cl::reg_key key;
    if (open_for_write(key, key_path))
        cl::reg_key_set(key, name, &value, sizeof value, cl::reg_qword);
}

void write(const std::u16string& key_path, const char16_t* name, const cl::ip_adr& value)
{
    cl::reg_key key;
    if (open_for_write(key, key_path))
        cl::reg_key_set_ip_adr(key, name, value);
}

void write(const std::u16string& key_path, const char16_t* name, const cl::ipv6_adr& value)
{
    cl::reg_key key;
    if (open_for_write(key, key_path))
        cl::reg_key_set_ipv6_adr(key, name, value);
}

void remove(const std::u16string& key_path, const char16_t* name)
{
    cl::reg_key key;
    // Opens the key instead of going through open_for_write, which would create a missing key just
    // to delete a value from it; the IRQL test is repeated here for that reason.
    if (nt::current_irql() == nt::passive_level && cl::reg_key_open_wstring(key, key_path, nullptr, nt::key_write))
        cl::reg_key_delete_value(key, name);
}

}  // namespace var_registry
