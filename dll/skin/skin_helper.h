// skin_helper.h: the host interface of the skin engine (variable names to
// codes, the host's own element kinds, and what the window takes from its
// host), this library's host, and the table of skin variables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cl {
class cached_ini;
class window;
}

namespace skin {

class disp_element;
class skin_window;

// The variables a skin's "value" can name; the code is the position in the
// table. Code 24 has no name.
inline constexpr int32_t skin_variable_count = 69;
extern const char16_t* const skin_variable_names[skin_variable_count];
// The first name equal to the whole text without regard to case, or -1.
int32_t skin_variable_code(std::u16string_view name);

class skin_helper {
public:
    virtual ~skin_helper() = default;
    // -1 when no variable has that name.
    virtual int32_t variable_code(const char16_t* name) = 0;
    // The element of a method (trimmed, lower case) that the host makes
    // itself (the active area of the web status server); null when the
    // host has no such kind.
    virtual std::unique_ptr<disp_element> make_element(std::u16string_view method, skin_window& window);

    cl::window* owner = nullptr;   // the host's window that owns the skin window
    void* large_icon = nullptr;
    void* small_icon = nullptr;
    std::u16string title;
    int32_t refresh_period = -1;   // ms; -1: no periodic value refresh
    std::u16string skin_type = u"net";
    std::u16string skins_folder;
    cl::cached_ini* host_ini = nullptr;
};

// This library's host: the table lookup, no owner, no icons, no refresh.
class tu_skin_helper : public skin_helper {
public:
    explicit tu_skin_helper(cl::cached_ini* host_ini_file, std::u16string skins = {});
    int32_t variable_code(const char16_t* name) override;
};

}  // namespace skin
