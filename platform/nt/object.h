// object.h: kernel handles and the records the native calls take: counted
// UTF-16 strings, object attributes and the I/O status block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/nt/status.h"

namespace nt {

using handle = void*;

// An object that kernel handles refer to (files, registry keys, processes).
class handle_object {
public:
    virtual ~handle_object() = default;
};

// Enters the object in the process's kernel handle table; null when the
// table is full. Handles are multiples of four, never null.
handle insert_handle(std::shared_ptr<handle_object> object);
// The object of an open handle, referenced for the caller; null otherwise.
std::shared_ptr<handle_object> reference_object(handle h);
template <typename T>
std::shared_ptr<T> reference_object_as(handle h)
{
    return std::dynamic_pointer_cast<T>(reference_object(h));
}
// ZwClose: invalid_handle when the handle is not open. The object goes when
// its last handle and its last reference are gone.
status close(handle h);
uint32_t open_handle_count();

// A counted string: lengths in bytes, the text need not end with a NUL.
struct unicode_string {
    uint16_t length = 0;
    uint16_t maximum_length = 0;
    char16_t* buffer = nullptr;
};
inline std::u16string_view view_of(const unicode_string* s)
{
    return s && s->buffer ? std::u16string_view(s->buffer, s->length / 2) : std::u16string_view();
}

// A counted string over its own copy of a text (cut to the 32767 units a
// counted string can hold).
struct owned_unicode_string {
    explicit owned_unicode_string(std::u16string_view s) : text(s)
    {
        us.buffer = text.data();
        us.length = us.maximum_length = uint16_t(std::min<size_t>(text.size() * 2, 0xFFFE));
    }
    owned_unicode_string(const owned_unicode_string&) = delete;
    owned_unicode_string& operator=(const owned_unicode_string&) = delete;
    const unicode_string* get() const { return &us; }

    std::u16string text;
    unicode_string us;
};

inline constexpr uint32_t obj_inherit = 0x002;
inline constexpr uint32_t obj_case_insensitive = 0x040;
inline constexpr uint32_t obj_kernel_handle = 0x200;

// The name of an object: absolute, or relative to an open directory or key.
struct object_attributes {
    handle root_directory = nullptr;
    const unicode_string* object_name = nullptr;
    uint32_t attributes = 0;
};

struct io_status_block {
    status result = status::success;
    uint64_t information = 0;
};

}  // namespace nt
