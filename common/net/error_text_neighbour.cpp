// error_text_neighbour.cpp: "Error %?" and the Winsock message, when there is one.
#include "common/net/error_text_neighbour.h"

#include "common/format/format.h"
#include "platform/net/winsock.h"

namespace cl::neighbour {

std::string error_text(int code)
{
    std::string text = format("Error %?", code);
    const std::string message = winsock::error_message(code);
    if (!message.empty())
        text += ": " + message;
    return text;
}

}  // namespace cl::neighbour
