// message_box.cpp: the recorded message box: the record is written in UTF-8
// with one append, the answer read from the machine root.
#include "platform/win32/crash/message_box.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace win {
namespace {

std::string narrow(const char16_t* text)
{
    std::string out;
    if (text)
        machine::to_utf8(std::u16string_view(text), out);
    return out;
}

}  // namespace

int32_t message_box_w(void*, const char16_t* text, const char16_t* caption, uint32_t type)
{
    const auto root = machine::root_path();
    int32_t answer = (type & 0xF) == mb_yesno ? idno : idok;
    std::ifstream given(root / "message_box_answer");
    int32_t value = 0;
    if (given >> value && value > 0)
        answer = value;
    char head[64];
    std::snprintf(head, sizeof head, "box 0x%08x answer %d title ", type, int(answer));
    const std::string record = head + narrow(caption) + "\n" + narrow(text) + "\n.\n";
    std::ofstream log(root / "message_boxes.log", std::ios::app | std::ios::binary);
    log.write(record.data(), std::streamsize(record.size()));
    return answer;
}

}  // namespace win
