// format_fuzz.cpp: arbitrary format texts through the engine, narrow and
// UTF-16, with arguments of every kind (connections in narrow text), into
// strings and a fixed buffer;
// the buffer must be cut and terminated within its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/format/format.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

template <class T>
void run(const T* text)
{
    cl::ipv6_adr v6 = cl::ipv6_adr::from_groups({0x2001, 0xdb8, 0, 0, 1});
    cl::basic_format<T> f(text);
    f.add(-7, 123456789012345LL, "narrow", u"wide", 2.5, cl::ip_adr{{10, 0, 0, 1}}, v6,
          cl::dual_ip_adr::from(v6), cl::eth_adr{}, cl::guid{}, (const char*)nullptr, 4000000000u);
    if constexpr (std::is_same_v<T, char>)
        f.add_connection(cl::dual_ip_adr::from(v6), 65535, cl::dual_ip_adr::from(cl::ip_adr{{10, 0, 0, 1}}), 0);
    f.add_str(nullptr, -1, false);
    (void)f.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string narrow(reinterpret_cast<const char*>(data), size);
    std::u16string wide(narrow.begin(), narrow.end());
    run(narrow.c_str());
    run(wide.c_str());

    char buf[24];
    std::memset(buf, '#', sizeof buf);
    size_t n = cl::format_buf(buf, 16, narrow.c_str(), 1, "abcdefghijklmnopqrstuvwxyz", 2.0);
    check(n < 16 && buf[n] == 0 && buf[16] == '#');
    return 0;
}
