// cert_store.cpp: the local machine's system certificate stores over the
// registry, one key per certificate named by its thumbprint; the properties
// kept under it are computed from the certificate with libcrypto.
#include "platform/win32/crypt/cert_store.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/win_error.h"

namespace win {

namespace {

// Turns DER certificates into registry entries: an add parses the bytes, computes the property
// records and the thumbprint, and writes the records as one value under a key named by the
// thumbprint. A store handle carries just a registry path, so the stored certificates live in the
// registry and not in the handle. The context an add hands out keeps its own copy of the bytes
// together with the store handle, and a delete uses both the handle's path and the thumbprint to
// find the key again. Deleting through a context must therefore come before its store is closed.
constexpr uint32_t prop_sha1_hash = 3, prop_md5_hash = 4, prop_signature_hash = 15, prop_key_identifier = 20,
                   prop_public_key_md5 = 25, prop_encoded_certificate = 32;

// Refusals still to be given out, shared by all stores; each refused add takes one.
std::atomic<uint32_t> refused_adds{0};

struct store {
    std::u16string certificates_key;   // below HKEY_LOCAL_MACHINE
};

// The cert_context that callers see is the base of this type and has no virtual destructor, so it
// must be cast back to context before it is deleted.
struct context : cert_context {
    std::vector<uint8_t> bytes;
    std::u16string thumbprint;
};

struct x509_free {
    void operator()(X509* x) const { X509_free(x); }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;

// The whole input must be one certificate.
x509_ptr parse(const uint8_t* der, size_t size)
{
    // d2i_X509 takes the length as a long, which has 32 bits on some platforms; larger sizes would
    // not survive the cast.
    if (!der || !size || size > 0x7FFFFFFF) return nullptr;
    const unsigned char* p = der;
    x509_ptr cert(d2i_X509(nullptr, &p, long(size)));
    // d2i_X509 moves p past the bytes it consumed, so a p short of the end means extra bytes after
    // the certificate.
    if (!cert || p != der + size) return nullptr;
    return cert;
}

std::vector<uint8_t> digest(const EVP_MD* md, const void* data, size_t size)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A failed digest comes back empty rather than as an error of its own.
    if (!EVP_Digest(data, size, out, &n, md, nullptr)) return {};
    return std::vector<uint8_t>(out, out + n);
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    // Low byte first: 32 becomes 20 00 00 00 in hexadecimal.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// The header takes 12 bytes, so a 20-byte SHA-1 makes a record of 32 bytes.
void add_property(std::vector<uint8_t>& out, uint32_t id, const std::vector<uint8_t>& data)
{
    put32(out, id);
    put32(out, 1);
    put32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

std::u16string hex_upper(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::u16string out;
    for (uint8_t b : bytes) {
        out += char16_t(digits[b >> 4]);
        out += char16_t(digits[b & 15]);
    }
    return out;
}

bool fail(uint32_t error)
{
    set_last_error(error);
    return false;
}

}  // namespace

std::vector<uint8_t> cert_serialized_properties(const uint8_t* der, size_t size)
{
    const x509_ptr cert = parse(der, size);
    if (!cert) return {};
    // The key and signature pointers belong to cert, which must stay alive until the digests below
    // are done.
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert.get());
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert.get());
    if (!key || !signature) return {};
    std::vector<uint8_t> key_id;
    // Null when the certificate has no such extension; the key identifier is then the SHA-1 of the
    // key's bit string contents, not of the whole public key structure.
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get()))
        key_id.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    else
        key_id = digest(EVP_sha1(), ASN1_STRING_get0_data(key), size_t(ASN1_STRING_length(key)));
    std::vector<uint8_t> out;
    // The records go out in this fixed order, with the certificate itself last; the result is the
    // exact content of the registry value.
    add_property(out, prop_sha1_hash, digest(EVP_sha1(), der, size));
    add_property(out, prop_public_key_md5, digest(EVP_md5(), ASN1_STRING_get0_data(key), size_t(ASN1_STRING_length(key))));
    add_property(out, prop_md5_hash, digest(EVP_md5(), der, size));
    add_property(out, prop_key_identifier, key_id);
    add_property(out, prop_signature_hash,
                 digest(EVP_sha256(), ASN1_STRING_get0_data(signature), size_t(ASN1_STRING_length(signature))));
    add_property(out, prop_encoded_certificate, std::vector<uint8_t>(der, der + size));
    return out;
}

std::u16string cert_thumbprint(const uint8_t* der, size_t size)
{
    if (!parse(der, size)) return {};
    return hex_upper(digest(EVP_sha1(), der, size));
}

hcertstore cert_open_store(uintptr_t provider, uint32_t, uintptr_t, uint32_t flags, const void* para)
{
    const char* name = static_cast<const char*>(para);
    // The location is tested as a bit, so other flags may be set beside it.
    if (provider != cert_store_prov_system_a || (flags & cert_system_store_local_machine) == 0 || !name || !*name) {
        set_last_error(error_invalid_parameter);
        return nullptr;
    }
    auto* s = new store;
    s->certificates_key = u"Software\\Microsoft\\SystemCertificates\\" + std::u16string(name, name + std::strlen(name)) +
                          u"\\Certificates";
    set_last_error(error_success);
    return s;
}

bool cert_add_encoded_certificate_to_store(hcertstore handle, uint32_t encoding, const uint8_t* encoded, uint32_t size,
                                           uint32_t disposition, const cert_context** out)
{
    auto* s = static_cast<store*>(handle);
    if (out) *out = nullptr;
    if (!s || !(encoding & x509_asn_encoding) || disposition != cert_store_add_new) return fail(error_invalid_parameter);
    const std::vector<uint8_t> properties = cert_serialized_properties(encoded, size);
    // A parsed certificate yields at least its record headers, so empty can only mean failure.
    // This comes before the refusal count, so malformed bytes do not use up a refusal.
    if (properties.empty()) return fail(crypt_e_asn1_badtag);
    // A failed exchange reloads n, so the loop tries again with the current count and ends once
    // another thread has brought it to zero.
    for (uint32_t n = refused_adds.load(); n > 0;)
        if (refused_adds.compare_exchange_weak(n, n - 1)) return fail(e_accessdenied);
    const std::u16string thumbprint = cert_thumbprint(encoded, size);
    hkey key = nullptr;
    uint32_t disposition_made = 0;
    const std::u16string path = s->certificates_key + u"\\" + thumbprint;
    lstatus st = reg_create_key_ex_w(hkey_local_machine, path.c_str(), 0, nullptr, reg_option_non_volatile, key_write,
                                     nullptr, &key, &disposition_made);
    // Only the access error is turned into its HRESULT; other registry errors are passed on as
    // they are.
    if (st != 0) return fail(st == int32_t(error_access_denied) ? e_accessdenied : uint32_t(st));
    // Creating and testing for existence are one registry call, so there is no gap between a check
    // and the creation.
    if (disposition_made == reg_opened_existing_key) {
        reg_close_key(key);
        return fail(crypt_e_exists);
    }
    st = reg_set_value_ex_w(key, u"Blob", 0, reg_binary, properties.data(), uint32_t(properties.size()));
    reg_close_key(key);
    if (st != 0) {
        // Without this the empty key would stay behind, and the next add of the same certificate
        // would report crypt_e_exists.
        reg_delete_key_w(hkey_local_machine, path.c_str());
        return fail(uint32_t(st));
    }
    if (out) {
        auto* c = new context;
        c->bytes.assign(encoded, encoded + size);
        // Points into the context's own copy, so it is valid until the context is freed, whatever
        // the caller does with its input.
        c->encoded = c->bytes.data();
        c->encoded_size = size;
        c->store = handle;
        c->thumbprint = thumbprint;
        *out = c;
    }
    set_last_error(error_success);
    return true;
}

bool cert_delete_certificate_from_store(const cert_context* base)
{
    const auto* c = static_cast<const context*>(base);
    if (!c) return fail(error_invalid_parameter);
    const auto* s = static_cast<const store*>(c->store);
    // Built before the context is freed, since the thumbprint goes with it.
    const std::u16string path = s->certificates_key + u"\\" + c->thumbprint;
    hkey key = nullptr;
    lstatus st = reg_open_key_ex_w(hkey_local_machine, path.c_str(), 0, key_write, &key);
    if (st == 0) {
        reg_delete_value_w(key, u"Blob");
        reg_close_key(key);
        st = reg_delete_key_w(hkey_local_machine, path.c_str());
    }
    delete c;
    // Either the open or the key's deletion can report this; the context is already freed by then,
    // so the caller must not free it again.
    if (st == int32_t(error_file_not_found)) return fail(crypt_e_not_found);
    if (st != 0) return fail(uint32_t(st));
    set_last_error(error_success);
    return true;
}

// Frees the memory only; the certificate stays in the registry. Null is accepted, as delete
// ignores it.
bool cert_free_certificate_context(const cert_context* base)
{
    delete static_cast<const context*>(base);
    return true;
}

// Contexts made from this store are not freed here, and they still hold the handle.
bool cert_close_store(hcertstore handle, uint32_t)
{
    delete static_cast<store*>(handle);
    return true;
}

void cert_store_refuse_adds(uint32_t count) { refused_adds = count; }

}  // namespace win
