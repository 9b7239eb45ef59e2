// format_targets.h: where a formatter's text goes: a string it owns, a
// caller's fixed buffer, a caller's moving pointer or a caller's string.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "common/format/format_base.h"

namespace cl {

// Collects the text in a string of its own; str() finishes the format text
// and returns a copy, take_str() moves the text out. Destroyed without str()
// it leaves no trace anywhere.
template <typename T>
class basic_format final : public format_base<T> {
public:
    explicit basic_format(const T* text) : format_base<T>(text) { this->start(); }

    // Finishes the format text and hands over the collected text.
    std::basic_string<T> take_str()
    {
        this->flush_text();
        return std::move(own);
    }

protected:
    void put_chars(T c, uint32_t n) override { own.append(n, c); }
    void put_text(const T* p, size_t n) override { own.append(p, n); }
    std::basic_string<T> result() override { return own; }

private:
    std::basic_string<T> own;
};

namespace detail {

// Bounded writes: never at or past end - 1, so that one character always
// stays free for the terminator; what does not fit is dropped.
template <typename T>
size_t room_before(const T* pos, const T* end)
{
    return end - pos > 1 ? size_t(end - pos - 1) : 0;
}

template <typename T>
void bounded_put_chars(T*& pos, const T* end, T c, size_t n)
{
    for (size_t k = std::min(n, room_before(pos, end)); k; --k)
        *pos++ = c;
}

template <typename T>
void bounded_put_text(T*& pos, const T* end, const T* p, size_t n)
{
    size_t k = std::min(n, room_before(pos, end));
    std::char_traits<T>::copy(pos, p, k);
    pos += k;
}

}  // namespace detail

// Writes into a caller's buffer of size characters, always keeping the last
// one for the terminator; what does not fit is dropped. The destructor ends
// the format text and writes the NUL (nothing at all into a buffer of size 0).
template <typename T>
class basic_sformat final : public format_base<T> {
public:
    basic_sformat(T* buffer, size_t size, const T* text)
        : format_base<T>(text), pos(buffer), end(buffer + size)
    {
        this->start();
    }
    ~basic_sformat()
    {
        this->flush_text();
        if (pos < end)
            *pos = T(0);
    }

    // Where the terminator goes: the text so far ends here.
    T* position() const { return pos; }

protected:
    void put_chars(T c, uint32_t n) override { detail::bounded_put_chars(pos, end, c, n); }
    void put_text(const T* p, size_t n) override { detail::bounded_put_text(pos, end, p, n); }

private:
    T* pos;
    T* end;
};

// As basic_sformat, through the caller's own write pointer, which the
// destructor leaves on the terminating NUL so that a following formatter
// continues the text without a gap.
class basic_spformat final : public format_base<char> {
public:
    basic_spformat(char** position, char* end_of_buffer, const char* text)
        : format_base<char>(text), pos(position), end(end_of_buffer)
    {
        start();
    }
    ~basic_spformat()
    {
        flush_text();
        if (*pos < end)
            **pos = 0;
    }

protected:
    void put_chars(char c, uint32_t n) override { detail::bounded_put_chars(*pos, end, c, n); }
    void put_text(const char* p, size_t n) override { detail::bounded_put_text(*pos, end, p, n); }

private:
    char** pos;
    char* end;
};

// Appends to a caller's string; text already there stays in front. Without a
// format text, the caller gives one with set_format before any argument.
template <typename T>
class basic_strformat final : public format_base<T> {
public:
    explicit basic_strformat(std::basic_string<T>& target) : format_base<T>(nullptr), out(target) {}
    basic_strformat(std::basic_string<T>& target, const T* text) : format_base<T>(text), out(target)
    {
        this->start();
    }
    ~basic_strformat() { this->flush_text(); }

protected:
    void put_chars(T c, uint32_t n) override { out.append(n, c); }
    void put_text(const T* p, size_t n) override { out.append(p, n); }

private:
    std::basic_string<T>& out;
};

extern template class basic_format<char>;
extern template class basic_format<char16_t>;
extern template class basic_sformat<char>;
extern template class basic_sformat<char16_t>;
extern template class basic_strformat<char>;
extern template class basic_strformat<char16_t>;

}  // namespace cl
