// file_fixture.h: a fresh machine root per test, with host-side helpers to
// put bytes into a file and read them back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/machine/test_root.h"

struct file_fixture : ::testing::Test {
    machine::test_root root;

    // "C:\name" on the host.
    std::filesystem::path host(const std::string& name) { return root.path() / "c" / name; }
    void put(const std::string& name, const std::string& bytes)
    {
        std::ofstream(host(name), std::ios::binary) << bytes;
    }
    std::string get(const std::string& name)
    {
        std::ifstream in(host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::u16string win(const std::string& name) { return u"C:\\" + std::u16string(name.begin(), name.end()); }
};
