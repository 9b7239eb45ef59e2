// root_file.h: the bytes of an ini file of the test's machine root, named by
// its Windows path, for the tests that read and write files on disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/machine/path_map.h"
#include "platform/nt/file.h"

namespace ini_test {

inline std::filesystem::path host_path(const std::u16string& windows_path)
{
    std::filesystem::path p;
    EXPECT_EQ(machine::map_path(windows_path, p), nt::status::success);
    return p;
}

inline std::string read_bytes(const std::u16string& windows_path)
{
    std::ifstream in(host_path(windows_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace ini_test
