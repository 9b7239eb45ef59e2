// perf_line.h: the loss columns of the regulator's "perf" line, as tests
// read them from the trace a port's keeper writes it to.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace perf_test {

// The loss columns of a perf line (30 columns or more, the first a number;
// the state word in brackets at its end left out): the per mille of the
// slot's received segments that came behind a hole, and the largest gap in
// KiB. False for any other line.
inline bool loss_columns(std::string line, uint32_t& per_mille, uint32_t& largest_kib)
{
    if (const size_t state = line.find(" ("); state != std::string::npos)
        line.resize(state);
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.size() < 30 || words[0].find_first_not_of("0123456789") != std::string::npos)
        return false;
    per_mille = uint32_t(std::stoul(words[words.size() - 4]));
    largest_kib = uint32_t(std::stoul(words.back()));
    return true;
}

}  // namespace perf_test
