// setup_fixture.h: a fresh machine root for each installer test, host-side
// file helpers, and the trace lines the installer writes (its log and its
// error trace).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "platform/machine/test_root.h"
#include "platform/win32/security/advapi32_library.h"

struct setup_fixture : ::testing::Test {
    machine::test_root root;
    std::string trace, errors;
    cl::string_trace log_sink{&trace}, error_sink{&errors};

    setup_fixture()
    {
        win::add_advapi32_library();   // as a program has it from its start
        cl::tracer_add(&cl::msg_tracer, &log_sink);
        cl::tracer_add(&cl::error_tracer, &error_sink);
    }
    ~setup_fixture() override
    {
        cl::tracer_remove(&cl::msg_tracer, &log_sink);
        cl::tracer_remove(&cl::error_tracer, &error_sink);
    }

    // "C:\name" on the host, '\' written as '/'.
    std::filesystem::path host(const std::string& name) { return root.path() / "c" / name; }
    void put(const std::string& name, const std::string& bytes)
    {
        std::filesystem::create_directories(host(name).parent_path());
        std::ofstream(host(name), std::ios::binary) << bytes;
    }
    std::string get(const std::string& name)
    {
        std::ifstream in(host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& name) { return std::filesystem::exists(host(name)); }
};
