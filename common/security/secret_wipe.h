// secret_wipe.h: overwriting copies of passwords and opened secrets with
// zeros before their memory goes back, so that freed blocks do not keep them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <string.h>

namespace cl {

// explicit_bzero: a store the compiler may not drop because the memory dies.
inline void secret_wipe(void* data, std::size_t size)
{
    if (size) ::explicit_bzero(data, size);
}

// The whole buffer, beyond the size too (earlier contents may lie there).
template <typename C>
void secret_wipe(std::basic_string<C>& s)
{
    s.resize(s.capacity());
    secret_wipe(s.data(), s.size() * sizeof(C));
    s.clear();
}

template <typename T>
void secret_wipe(std::vector<T>& v)
{
    v.resize(v.capacity());
    secret_wipe(v.data(), v.size() * sizeof(T));
    v.clear();
}

// Wipes a string when it goes out of scope.
template <typename S>
class secret_guard {
public:
    explicit secret_guard(S& s) : secret(s) {}
    ~secret_guard() { secret_wipe(secret); }
    secret_guard(const secret_guard&) = delete;
    secret_guard& operator=(const secret_guard&) = delete;

private:
    S& secret;
};

}  // namespace cl
