// cmdline_option.h: an option word in a narrow command line.
#pragma once

namespace demon {

// The first place where the word stands (ASCII letters without regard to
// case) at the start of the line or after white space, followed by the end
// or a character that is neither an ASCII letter nor "_" ("-d" is found in
// "x -d1", not in "x -dx" or "x-d"); null when there is none.
const char* find_cmdline_option(const char* line, const char* word);

}  // namespace demon
