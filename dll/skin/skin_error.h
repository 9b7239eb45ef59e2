// skin_error.h: the exception of the skin engine: "Cause: " and the cause,
// with the section and file of the reader that met it when there was one.
#pragma once

#include <string>
#include <string_view>

namespace skin {

class skin_section;

class skin_error {
public:
    skin_error(const skin_section* reader, std::u16string_view cause);
    const std::u16string& message() const { return text; }

private:
    std::u16string text;
};

}  // namespace skin
