// bgraph.h: the bandwidth graph of "/util?f=bgraph": up to four usage curves
// drawn on the shipped background picture and answered as a BMP file; the
// totals of the drawn curves go back into global.ini.
#pragma once

#include <cstdint>
#include <string>

namespace web {

// Draws the graph that global.ini [All] asks for and appends the whole BMP
// file to out; out stays as it was when the background cannot be loaded.
void bgraph_bitmap(std::string& out);

// The vertical scale for a largest value: the first of 5, 10, 50, 100, 500
// and of 1, 5, 10, 50, 100, 500 times 1024 … 1024⁴ that is greater than it
// (0 counts as 1), else the value itself.
uint64_t bgraph_scale(uint64_t largest);

}  // namespace web
