// error_text_neighbour.h: the least of the library's error-text service that
// the socket wrapper needs until the library's error texts exist: "Error %?"
// with the code and, for a Winsock code, ": " and the system's message.
#pragma once

#include <string>

namespace cl::neighbour {

std::string error_text(int code);

}  // namespace cl::neighbour
