// dialup_book.h: a machine with the dial-up service for one test: a
// RASAPI32.DLL whose RasEnumEntriesW lists the given entry names; gone again
// when the object ends.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "common/net/dial_up.h"
#include "platform/win32/module/virtual_library.h"

namespace setup_test {

class dialup_book {
public:
    explicit dialup_book(std::vector<std::u16string> names)
    {
        entries() = std::move(names);
        void* const f = reinterpret_cast<void*>(&enumerate);
        const std::vector<win::virtual_export> exports = {
            {"RasEnumEntriesA", f}, {"RasSetCredentialsW", f}, {"RasEnumEntriesW", f}};
        win::add_virtual_library(u"RASAPI32.DLL", exports);
        win::add_virtual_library(win::system_library_path(u"RASAPI32.DLL"), exports);
        cl::ras_function_record = cl::ras_functions();
    }
    ~dialup_book()
    {
        win::remove_virtual_library(u"RASAPI32.DLL");
        win::remove_virtual_library(win::system_library_path(u"RASAPI32.DLL"));
        cl::ras_function_record = cl::ras_functions();
        entries().clear();
    }
    dialup_book(const dialup_book&) = delete;
    dialup_book& operator=(const dialup_book&) = delete;

private:
    static std::vector<std::u16string>& entries()
    {
        static std::vector<std::u16string> e;
        return e;
    }
    static uint32_t enumerate(const char16_t*, const char16_t*, void* buffer, uint32_t* bytes, uint32_t* count)
    {
        auto* out = static_cast<cl::ras_entry_name*>(buffer);
        const uint32_t needed = uint32_t(entries().size() * sizeof(cl::ras_entry_name));
        *count = uint32_t(entries().size());
        if (*bytes < needed) {
            *bytes = needed;
            return 603;
        }
        for (size_t i = 0; i < entries().size(); ++i) {
            out[i] = cl::ras_entry_name();
            out[i].size = sizeof(cl::ras_entry_name);
            std::memcpy(out[i].entry_name, entries()[i].c_str(), entries()[i].size() * sizeof(char16_t));
        }
        return 0;
    }
};

}  // namespace setup_test
