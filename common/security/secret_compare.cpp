// secret_compare.cpp: constant-time comparison of secrets through their
// digests.
#include "common/security/secret_compare.h"

#if !KORVALUNE_KERNEL
#include <array>
#include <cstdint>

#include <sodium.h>

namespace cl {

namespace {

// Reduces each secret to a BLAKE2b digest of fixed size, so that secrets_equal gives sodium_memcmp
// two buffers of one length, whatever the lengths of a and b.
std::array<uint8_t, crypto_generichash_BYTES> digest_of(std::string_view text)
{
    std::array<uint8_t, crypto_generichash_BYTES> d{};
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr, 0);
    return d;
}

}  // namespace

bool secrets_equal(std::string_view a, std::string_view b)
{
    // A negative result alone is failure; 1 means already initialised.
    if (sodium_init() < 0) return false;
    const auto da = digest_of(a), db = digest_of(b);
    return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace cl
#endif
