// network_adapters.h: a network adapter of the test root as connection
// sharing lists it: its network class key with the instance id and the
// device "<name> Adapter", and its connection's name.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/registry/winreg_key.h"
#include "platform/com/com.h"

namespace setup_test {

inline void add_adapter(const char16_t* index, const com::guid& id, const std::u16string& name)
{
    const std::u16string cls = u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
    const std::u16string text = com::guid_text(id);
    ASSERT_TRUE(cl::winreg_write_string(nullptr, (cls + index).c_str(), u"NetCfgInstanceId", text));
    ASSERT_TRUE(cl::winreg_write_string(nullptr, (cls + index).c_str(), u"DriverDesc", name + u" Adapter"));
    ASSERT_TRUE(cl::winreg_write_string(
        nullptr,
        (u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + text +
         u"\\Connection")
            .c_str(),
        u"Name", name));
}

}  // namespace setup_test
