// data_protection.cpp: the sealed format ("KVDP", version, scope, nonce,
// XChaCha20-Poly1305 text; header and entropy authenticated alongside) and
// the keys: the machine key in the machine root's security folder, readable
// by its owner only, and the user's key in the user's local application data.
#include "platform/win32/crypt/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/machine/path_map.h"
#include "platform/machine/root.h"
#include "platform/nt/debug.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

using key = std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// Sealed data is laid out as magic in bytes 0 to 3, version in 4, scope in 5, a 24-byte nonce from
// 6, then from byte 30 the encrypted text with its 16-byte tag. Sealing obtains the key for the
// wanted scope and records that scope in the header; opening takes the scope from there and
// derives the same key again. Both build the authenticated bytes through one helper, so any change
// to the header or its size has to hold for both directions.
constexpr uint8_t magic[4] = {'K', 'V', 'D', 'P'};
constexpr uint8_t format_version = 1;
constexpr size_t header_size = 6;
constexpr size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;

void trace(const std::string& text)
{
    nt::dbg_print(0, 0, "data protection: " + text + "\n");
}

// A file shorter than the key counts as unreadable.
bool read_key(const std::filesystem::path& file, key& k)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, k.data(), k.size());
    ::close(fd);
    return n == ssize_t(k.size());
}

// Reads the key file, or makes it: written whole to a private temporary
// file, then linked into place, so that two first users agree on one key.
bool load_or_make_key(const std::filesystem::path& file, key& k)
{
    if (read_key(file, k)) return true;
    std::error_code ec;
    // The result is not examined: if the folder is still missing, mkstemp below fails and that is
    // traced.
    std::filesystem::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    key fresh;
    randombytes_buf(fresh.data(), fresh.size());
    // Made beside the final file because link works only within one file system; mkstemp replaces
    // the six X characters.
    std::string temp = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        trace("cannot create a key in " + file.parent_path().string() + ": " + std::strerror(errno));
        return false;
    }
    ::fchmod(fd, 0600);
    // The bytes must be on disk before the name appears, so that nobody finds a partly written key
    // under it.
    const bool written = ::write(fd, fresh.data(), fresh.size()) == ssize_t(fresh.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link fails when the name exists, where rename would replace it; a key that is already in use
    // is never overwritten.
    const bool linked = written && ::link(temp.c_str(), file.c_str()) == 0;
    ::unlink(temp.c_str());
    sodium_memzero(fresh.data(), fresh.size());
    if (!linked && written && errno != EEXIST) trace("cannot store the key " + file.string());
    // Read back instead of returning fresh: if another process linked first, its key is the one
    // that counts. An existing file that is too short also ends here, with false.
    return read_key(file, k);
}

bool user_key_file(std::filesystem::path& file)
{
    std::u16string dir;
    if (sh_get_known_folder_path(folderid_local_app_data, kf_flag_create, nullptr, dir) != s_ok) return false;
    return nt::success(machine::map_path(dir + u"\\Protect\\user.key", file));
}

// The sealing key of a scope: the machine key, or for the user scope a hash
// of the machine key and the user's key, so that both must be at hand.
bool scope_key(bool machine_scope, key& k)
{
    // Must come before the random bytes of a new key; it returns 1, not an error, when the library
    // is already set up.
    if (sodium_init() < 0) return false;
    key machine_key;
    if (!load_or_make_key(machine::root_path() / "security" / "machine.key", machine_key)) return false;
    if (machine_scope) {
        k = machine_key;
        sodium_memzero(machine_key.data(), machine_key.size());
        return true;
    }
    std::filesystem::path file;
    key user_key;
    const bool have_user = user_key_file(file) && load_or_make_key(file, user_key);
    // A keyed hash with the user's key as the message and the machine key as the hash key, so a
    // change in either gives another sealing key.
    if (have_user)
        crypto_generichash(k.data(), k.size(), user_key.data(), user_key.size(), machine_key.data(), machine_key.size());
    sodium_memzero(machine_key.data(), machine_key.size());
    sodium_memzero(user_key.data(), user_key.size());
    return have_user;
}

// The header has a fixed length, so where the entropy starts is never ambiguous: entropy of 4
// bytes gives 10 bytes in all.
std::vector<uint8_t> associated(const uint8_t* header, std::string_view entropy)
{
    std::vector<uint8_t> ad(header, header + header_size);
    ad.insert(ad.end(), entropy.begin(), entropy.end());
    return ad;
}

}  // namespace

// The output is cleared first, so it is empty on failure; data must not view the same vector.
bool crypt_protect_data(std::string_view data, std::string_view entropy, uint32_t flags, std::vector<uint8_t>& sealed)
{
    sealed.clear();
    const bool machine_scope = flags & cryptprotect_local_machine;
    key k;
    if (!scope_key(machine_scope, k)) {
        set_last_error(error_access_denied);
        return false;
    }
    // Sized once before any pointer into it is taken. The overhead is 46 bytes: a 6-byte secret
    // seals to 52.
    sealed.resize(header_size + nonce_size + data.size() + tag_size);
    std::memcpy(sealed.data(), magic, 4);
    sealed[4] = format_version;
    sealed[5] = machine_scope ? 1 : 0;
    uint8_t* nonce = sealed.data() + header_size;
    // A new random nonce for each call, so sealing the same data twice gives different bytes.
    randombytes_buf(nonce, nonce_size);
    const std::vector<uint8_t> ad = associated(sealed.data(), entropy);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + nonce_size, &n, reinterpret_cast<const uint8_t*>(data.data()),
                                               data.size(), ad.data(), ad.size(), nullptr, nonce, k.data());
    sodium_memzero(k.data(), k.size());
    set_last_error(error_success);
    return true;
}

// The flags are ignored, since the header tells the scope.
bool crypt_unprotect_data(std::string_view sealed, std::string_view entropy, uint32_t, std::vector<uint8_t>& plain)
{
    plain.clear();
    const auto* in = reinterpret_cast<const uint8_t*>(sealed.data());
    // The length test comes first and guards the reads of the header bytes. A sealed empty secret
    // has exactly the minimum of 46 bytes.
    if (sealed.size() < header_size + nonce_size + tag_size || std::memcmp(in, magic, 4) != 0 ||
        in[4] != format_version || in[5] > 1) {
        set_last_error(error_invalid_data);
        return false;
    }
    key k;
    // The scope byte is not yet verified here; a changed one selects another key, and the
    // decryption below then fails. On a machine without a key a new one is made, which fails in
    // the same way.
    if (!scope_key(in[5] == 1, k)) {
        set_last_error(error_access_denied);
        return false;
    }
    const std::vector<uint8_t> ad = associated(in, entropy);
    const uint8_t* nonce = in + header_size;
    // Still includes the tag, which the decrypt call expects at the end of the text.
    const size_t text_size = sealed.size() - header_size - nonce_size;
    plain.resize(text_size - tag_size);
    unsigned long long n = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, nonce + nonce_size, text_size,
                                                              ad.data(), ad.size(), nonce, k.data());
    sodium_memzero(k.data(), k.size());
    if (rc != 0) {
        // The buffer is wiped before it is emptied, as clear alone leaves the bytes in memory.
        sodium_memzero(plain.data(), plain.size());
        plain.clear();
        set_last_error(error_invalid_data);
        return false;
    }
    plain.resize(size_t(n));
    set_last_error(error_success);
    return true;
}

}  // namespace win
