// minidump_reader.h: reads a minidump file back for the tests, checking its
// layout as a standard reader would: header, directory, and the system,
// thread, module, exception and memory streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dump_test {

struct dump_module {
    uint64_t base = 0;
    uint32_t size = 0;
    std::u16string name;
    uint32_t version_signature = 0;
};

struct dump_memory {
    uint64_t start = 0;
    uint32_t size = 0;
    uint32_t rva = 0;
};

struct dump_thread {
    uint32_t id = 0;
    uint64_t stack_start = 0;
    uint32_t stack_size = 0;
    uint32_t context_rva = 0;
    uint32_t context_size = 0;
};

struct minidump {
    std::string bytes;
    uint64_t flags = 0;
    std::map<uint32_t, uint32_t> stream_sizes;   // type to size
    uint16_t processor_architecture = 0;
    std::vector<dump_thread> threads;
    std::vector<dump_module> modules;
    bool has_exception = false;
    uint32_t exception_thread = 0, exception_code = 0, exception_flags = 0;
    uint64_t exception_address = 0;
    std::vector<uint64_t> exception_information;
    uint32_t exception_context_rva = 0;
    std::vector<dump_memory> memory;

    // The module whose image holds the address, or null.
    const dump_module* module_at(uint64_t address) const;
    // Whether the bytes occur in any memory range of the dump.
    bool memory_holds(const std::string& needle) const;
    // The context's instruction pointer (x64 layout, offset 248).
    uint64_t context_rip(uint32_t rva) const;
};

// An empty text on success, else what is wrong with the file.
std::string read_minidump(const std::filesystem::path& path, minidump& out);

std::string narrow(const std::u16string& text);

}  // namespace dump_test
