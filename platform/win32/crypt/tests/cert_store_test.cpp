// cert_store_test.cpp: certificates in the local machine's system stores:
// the registry key and properties a certificate gets (checked against what
// openssl's own tool reports for the test certificate), a second add, a
// removal, refused access and bytes that are no certificate.
#include "platform/win32/crypt/cert_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/win_error.h"

namespace {

// test_certificate.der: "openssl x509 -fingerprint -sha1" and its subject
// key identifier.
const std::u16string thumbprint = u"BA8039D371DABE03DD3388E9996B8F3D061600A2";
// Expected in property 20. It comes from the certificate's own extension, so the test covers that
// branch and not the SHA-1 fallback.
const std::vector<uint8_t> key_id = {0x49, 0xAA, 0x05, 0xCD, 0xF1, 0x85, 0xA7, 0xA3, 0x05, 0x72,
                                     0x7C, 0x24, 0x53, 0x5F, 0xD6, 0xCB, 0xFA, 0x53, 0x83, 0xE2};
// Expected in property 4, the MD5 over the whole encoded certificate.
const std::vector<uint8_t> md5 = {0xa0, 0xe8, 0x78, 0xc9, 0xff, 0x85, 0xdb, 0x2d,
                                  0xc2, 0x6b, 0x9e, 0x70, 0x79, 0x2f, 0xdf, 0x8f};
// Spelled out in full rather than taken from the store, so the test fails if the store builds
// another path. "Test Store" must match the name the tests open.
const std::u16string key_path = u"Software\\Microsoft\\SystemCertificates\\Test Store\\Certificates\\" + thumbprint;

// Gives an empty vector when the file cannot be opened; the first test asserts on that before it
// goes on.
std::vector<uint8_t> certificate()
{
    std::ifstream in(TEST_CERTIFICATE, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Reads the stored value straight from the registry, past the store's own calls. A missing key, a
// missing value and a value of another type all come back empty, so the tests use empty to mean
// that nothing is stored.
std::vector<uint8_t> blob()
{
    win::hkey key = nullptr;
    if (win::reg_open_key_ex_w(win::hkey_local_machine, key_path.c_str(), 0, win::key_read, &key) != 0) return {};
    // Has to hold the whole value: six 12-byte headers, 104 bytes of digests and key identifier,
    // and the certificate, which leaves room for 3920 bytes of certificate.
    std::vector<uint8_t> out(4096);
    uint32_t size = uint32_t(out.size()), type = 0;
    const bool ok = win::reg_query_value_ex_w(key, u"Blob", nullptr, &type, out.data(), &size) == 0;
    win::reg_close_key(key);
    if (!ok || type != win::reg_binary) return {};
    // The query has set size to the length of the value, so the unused rest is cut off before the
    // comparison.
    out.resize(size);
    return out;
}

// The data of the property record with the id; empty when absent.
std::vector<uint8_t> property(const std::vector<uint8_t>& properties, uint32_t id)
{
    // Each step skips one header and its data: a first record with 20 bytes of data puts the
    // second at offset 32. Fewer than 12 bytes left cannot hold a header and end the walk.
    for (size_t at = 0; at + 12 <= properties.size();) {
        auto le = [&](size_t p) { return uint32_t(properties[p]) | uint32_t(properties[p + 1]) << 8 |
                                         uint32_t(properties[p + 2]) << 16 | uint32_t(properties[p + 3]) << 24; };
        const uint32_t length = le(at + 8);
        if (le(at) == id) return std::vector<uint8_t>(properties.begin() + long(at + 12), properties.begin() + long(at + 12 + length));
        at += 12 + length;
    }
    return {};
}

// Follows one certificate through its life: properties computed, added, added again, deleted, then
// added once more and removed behind the store's back.
TEST(cert_store, a_certificate_gets_its_thumbprint_key_with_its_properties)
{
    machine::test_root root;
    const std::vector<uint8_t> der = certificate();
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(win::cert_thumbprint(der.data(), der.size()), thumbprint);
    const std::vector<uint8_t> properties = win::cert_serialized_properties(der.data(), der.size());
    EXPECT_EQ(property(properties, 20), key_id);
    EXPECT_EQ(property(properties, 4), md5);
    // For these three digests just the length is checked: 20 bytes for SHA-1, 16 for MD5 and 32
    // for SHA-256.
    EXPECT_EQ(property(properties, 3).size(), 20u);
    EXPECT_EQ(property(properties, 25).size(), 16u);
    EXPECT_EQ(property(properties, 15).size(), 32u);
    EXPECT_EQ(property(properties, 32), der);

    win::hcertstore store = win::cert_open_store(win::cert_store_prov_system_a, 0, 0,
                                                 win::cert_system_store_local_machine, "Test Store");
    ASSERT_NE(store, nullptr);
    const win::cert_context* context = nullptr;
    ASSERT_TRUE(win::cert_add_encoded_certificate_to_store(store, win::x509_asn_encoding, der.data(), uint32_t(der.size()),
                                                           win::cert_store_add_new, &context));
    ASSERT_NE(context, nullptr);
    // The context must carry the same bytes that were added.
    EXPECT_EQ(std::vector<uint8_t>(context->encoded, context->encoded + context->encoded_size), der);
    // The registry value must equal the computed records byte for byte, order included.
    EXPECT_EQ(blob(), properties);
    // The key exists by now, so this add must fail and leave the entry as it is; no context is
    // asked for, which also tries the null argument.
    EXPECT_FALSE(win::cert_add_encoded_certificate_to_store(store, win::x509_asn_encoding, der.data(),
                                                            uint32_t(der.size()), win::cert_store_add_new, nullptr));
    EXPECT_EQ(win::get_last_error(), win::crypt_e_exists);
    // Frees the context as well, so the variable can be used again for the next add.
    EXPECT_TRUE(win::cert_delete_certificate_from_store(context));
    EXPECT_TRUE(blob().empty());

    // Deleted meanwhile by someone else: the removal says so.
    ASSERT_TRUE(win::cert_add_encoded_certificate_to_store(store, win::x509_asn_encoding, der.data(), uint32_t(der.size()),
                                                           win::cert_store_add_new, &context));
    // Removes the key directly while the context still refers to it.
    ASSERT_EQ(win::reg_delete_key_w(win::hkey_local_machine, key_path.c_str()), 0);
    // The context is freed in spite of the failure, so no free call follows.
    EXPECT_FALSE(win::cert_delete_certificate_from_store(context));
    EXPECT_EQ(win::get_last_error(), win::crypt_e_not_found);
    EXPECT_TRUE(win::cert_close_store(store, 0));
}

TEST(cert_store, refused_and_malformed_adds_leave_the_store_alone)
{
    machine::test_root root;
    std::vector<uint8_t> der = certificate();
    win::hcertstore store = win::cert_open_store(win::cert_store_prov_system_a, 0, 0,
                                                 win::cert_system_store_local_machine, "Test Store");
    // One refusal, used up by the next add, which has a well-formed certificate and so gets as far
    // as the count.
    win::cert_store_refuse_adds(1);
    EXPECT_FALSE(win::cert_add_encoded_certificate_to_store(store, win::x509_asn_encoding, der.data(),
                                                            uint32_t(der.size()), win::cert_store_add_new, nullptr));
    EXPECT_EQ(win::get_last_error(), win::e_accessdenied);
    // The refusal happens before the registry key is created, so nothing may be left there.
    EXPECT_TRUE(blob().empty());
    // Cut short, one byte more, or nothing at all: no certificate.
    const std::vector<std::vector<uint8_t>> bad = {
        std::vector<uint8_t>(der.begin(), der.end() - 1), [&] { auto v = der; v.push_back(0); return v; }(), {}};
    // The cut certificate fails to parse, the longer one parses but leaves a byte over, and the
    // empty one is turned away before parsing.
    for (const auto& bytes : bad) {
        EXPECT_FALSE(win::cert_add_encoded_certificate_to_store(store, win::x509_asn_encoding, bytes.data(),
                                                                uint32_t(bytes.size()), win::cert_store_add_new, nullptr));
        EXPECT_EQ(win::get_last_error(), win::crypt_e_asn1_badtag);
        EXPECT_TRUE(win::cert_serialized_properties(bytes.data(), bytes.size()).empty());
    }
    EXPECT_TRUE(blob().empty());
    win::cert_close_store(store, 0);
    // 0x00010000 shares no bit with the local machine flag 0x00020000, so the location is
    // rejected.
    EXPECT_EQ(win::cert_open_store(win::cert_store_prov_system_a, 0, 0, 0x00010000, "My"), nullptr);
    // Here the location is right and only the provider is wrong.
    EXPECT_EQ(win::cert_open_store(1, 0, 0, win::cert_system_store_local_machine, "My"), nullptr);
}

}  // namespace
