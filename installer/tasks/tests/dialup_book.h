// dialup_book.h: a machine with the dial-up service for one test: the
// test remote-access library whose phone book lists the given entry names.
#pragma once

#include <string>
#include <vector>

#include "common/net/tests/fake_rasapi.h"

namespace setup_test {

class dialup_book : public ras_test::fake_rasapi {
public:
    explicit dialup_book(const std::vector<std::u16string>& names)
    {
        for (const std::u16string& name : names) entries.push_back({name, 0});
    }
};

}  // namespace setup_test
