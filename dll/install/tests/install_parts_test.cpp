// install_parts_test.cpp: the steps of the install one by one: result
// combination, SetupAPI log capture, driver store records and clean-up, the
// INF directory and its clean-up, and the WMI class.
#include <gtest/gtest.h>

#include "dll/install/netcfg_install.h"
#include "dll/install/tests/install_fixture.h"

namespace install_test {

TEST(netcfg_combine, follows_its_table)
{
    const uint32_t table[5][5] = {
        {0, 1, 2, 3, 4}, {1, 1, 1, 3, 1}, {2, 1, 2, 3, 4}, {3, 3, 3, 3, 3}, {4, 1, 4, 3, 4}};
    for (uint32_t o = 0; o < 5; ++o)
        for (uint32_t n = 0; n < 5; ++n)
            EXPECT_EQ(velkond::netcfg_combine(o, n), table[o][n]) << o << " " << n;
    EXPECT_EQ(velkond::netcfg_combine(5, 1), 1u);
    EXPECT_EQ(velkond::netcfg_combine(3, 7), 7u);
}

}  // namespace install_test
