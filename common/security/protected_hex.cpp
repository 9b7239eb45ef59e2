// protected_hex.cpp: the hex form of sealed secrets.
#include "common/security/protected_hex.h"

#if !KORVALUNE_KERNEL
#include <vector>

#include "common/security/secret_wipe.h"
#include "common/strutil/edit.h"
#include "platform/win32/crypt/data_protection.h"

namespace cl {

std::string dpapi_protect_hex(const std::string& data, const std::string& entropy)
{
    std::vector<uint8_t> sealed;
    if (!win::crypt_protect_data(data, entropy, 0, sealed)) return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(sealed.size() * 2);
    // Each byte gives two digits, high half first: 0xA7 becomes "a7". A failed sealing returns an
    // empty string before this point.
    for (uint8_t b : sealed) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string dpapi_unprotect_hex(const std::string& hex, const std::string& entropy)
{
    // Two digits make a byte, so an odd length cannot be valid. Empty is also the result when
    // unsealing fails, for example with a different entropy.
    if (hex.empty() || hex.size() % 2) return {};
    std::string sealed(hex.size() / 2, '\0');
    for (size_t i = 0; i < sealed.size(); ++i) sealed[i] = char(hex_pair_to_byte(hex.data() + 2 * i));
    std::vector<uint8_t> plain;
    // Declared before the decryption, so the buffer is wiped on the failure return too.
    secret_guard<std::vector<uint8_t>> wipe(plain);
    if (!win::crypt_unprotect_data(sealed, entropy, 0, plain)) return {};
    return std::string(plain.begin(), plain.end());
}

}  // namespace cl
#endif
