// driver_start_install.h: what the installer leaves on a machine for the
// driver (its service key, the product key with the install and
// program-data directories, the program-data folder and a global.ini), and
// the registry reads the tests of the driver's start make.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/registry.h"

namespace start_test {

inline constexpr std::u16string_view service_key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Korvalune";
inline constexpr std::u16string_view product_key = u"\\Registry\\Machine\\SOFTWARE\\Tumo\\korvalune";

// The program-data folder in the machine root.
inline std::filesystem::path program_data_folder(const std::filesystem::path& root)
{
    return root / "c" / "ProgramData" / "Korvalune";
}

inline std::string narrow(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 128 ? char(c) : '?';
    return out;
}

inline std::u16string wide(std::string_view text)
{
    return std::u16string(text.begin(), text.end());
}

// Values of the machine's registry through its store.
inline void set_value(std::u16string_view key_path, std::u16string_view name, uint32_t type,
                      const std::vector<uint8_t>& data)
{
    auto reg = machine::registry();
    machine::key_id key;
    ASSERT_EQ(reg->create_key(machine::no_key, key_path, key), nt::status::success);
    ASSERT_EQ(reg->set_value(key, name, type, data), nt::status::success);
}
inline std::optional<machine::reg_value> get_value(std::u16string_view key_path, std::u16string_view name)
{
    auto reg = machine::registry();
    machine::key_id key;
    machine::reg_value v;
    if (!nt::success(reg->open_key(machine::no_key, key_path, key)) || !nt::success(reg->query_value(key, name, v)))
        return std::nullopt;
    return v;
}
// A REG_SZ value as narrow text (NULs removed); nullopt when missing.
inline std::optional<std::string> get_text(std::u16string_view key_path, std::u16string_view name)
{
    auto v = get_value(key_path, name);
    if (!v)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i + 1 < v->data.size(); i += 2)
        if (v->data[i] || v->data[i + 1])
            out += char(v->data[i]);
    return out;
}
inline std::optional<uint32_t> get_dword(std::u16string_view key_path, std::u16string_view name)
{
    auto v = get_value(key_path, name);
    if (!v || v->data.size() != 4)
        return std::nullopt;
    uint32_t d;
    std::memcpy(&d, v->data.data(), 4);
    return d;
}

// A global.ini as this build leaves it, with the clock on the interrupt time
// (the style that needs no measuring of the time-stamp counter).
inline constexpr const char* written_global_ini = "[all]\r\nlast_version=13.10.3004\r\n[param]\r\ntimerstyle=4\r\n";

// The service key (with the image path when one is given), the product key
// and the program-data folder of the machine root, with global.ini (none
// when empty).
inline void install_driver(const std::filesystem::path& root, std::u16string_view image_path,
                           std::string_view global_ini = written_global_ini)
{
    set_value(service_key, u"Type", machine::reg_dword, machine::reg_dword_bytes(1));
    set_value(service_key, u"Start", machine::reg_dword, machine::reg_dword_bytes(1));
    if (!image_path.empty())
        set_value(service_key, u"ImagePath", machine::reg_expand_sz, machine::reg_sz_bytes(image_path));
    set_value(product_key, u"install_dir", machine::reg_sz, machine::reg_sz_bytes(u"C:\\Program Files\\Korvalune"));
    set_value(product_key, u"program_data_dir", machine::reg_sz, machine::reg_sz_bytes(u"C:\\ProgramData\\Korvalune"));
    std::filesystem::path data = program_data_folder(root);
    std::filesystem::create_directories(data);
    if (!global_ini.empty())
        std::ofstream(data / "global.ini", std::ios::binary) << global_ini;
}

inline std::string file_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace start_test
