// trusted_publisher_test.cpp: the publisher certificate's data as the build
// derived it, and its ways into and out of the local machine's
// trusted-publisher store: the store, the registry route, refused access.
#include "installer/tasks/trusted_publisher.h"

#include "common/digest/md5.h"
#include "common/registry/winreg_key.h"
#include "installer/tasks/publisher_certificate.h"
#include "installer/tasks/tests/publisher_key.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/win32/registry/registry.h"

namespace {

// Exercises the add, remove and close functions of the publisher certificate and reads the outcome
// from two places: the registry key behind the store and the trace text, compared line by line.
// The tests share the fixture, the simulated store's refusal count and a vector with the expected
// property bytes. A test first sets up keys or refusals, then calls the functions, and clears the
// trace between stages so that each comparison covers one stage. The registry value is read back
// on its own, apart from the code under test.
const std::u16string store_key = u"Software\\Microsoft\\SystemCertificates";
// Each byte is widened to uint32_t before its shift, since a plain int could not hold a top byte
// of 0x80 or more shifted by 24. The bytes 14 00 00 00 give 20.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Returns an empty vector when the key or value cannot be read or is not binary, so a comparison
// with the expected properties then fails instead of crashing.
std::vector<uint8_t> blob_of(const std::u16string& key_path)
{
    cl::winreg_key key;
    std::vector<uint8_t> out(64 * 1024);
    // The size goes in as the buffer's capacity and comes back as the value's length, to which the
    // vector is then cut.
    uint32_t size = uint32_t(out.size()), type = 0;
    if (!cl::winreg_open(key, key_path.c_str(), win::hkey_local_machine, win::key_read) ||
        !cl::winreg_query_raw(key, u"Blob", out.data(), &size, &type) || type != win::reg_binary)
        return {};
    out.resize(size);
    return out;
}

const std::vector<uint8_t> properties(setup::publisher_certificate_properties,
                                      setup::publisher_certificate_properties + setup::publisher_certificate_properties_size);

struct trusted_publisher : setup_fixture {
    // The refusal count lies outside the fixture, so it is reset here; otherwise a test that stops
    // early would leave refusals for the next one.
    ~trusted_publisher() override { win::cert_store_refuse_adds(0); }
    // The store's keys as a fresh installation of the home platform has them.
    void make_store_keys()
    {
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, (store_key + u"\\TrustedPublisher\\Certificates").c_str(),
                                      win::hkey_local_machine, 0, win::key_all_access));
    }
};

TEST_F(trusted_publisher, the_build_derives_properties_and_thumbprint_from_the_certificate)
{
    struct record {
        uint32_t id, length;
    };
    // Each record is a 12-byte header (id, the value 1, length, all little-endian) followed by its
    // data. The first five take 5 * 12 + 104 = 164 bytes, so the certificate's own header starts
    // at offset 164 and its bytes at 176.
    const record layout[] = {{3, 20}, {25, 16}, {4, 16}, {20, 20}, {15, 32}, {32, setup::publisher_certificate_size}};
    const uint8_t* p = properties.data();
    std::vector<std::vector<uint8_t>> data;
    for (const record& r : layout) {
        // Has to come before the reads and has to be fatal: a record that runs past the end would
        // make the lines below read outside the vector.
        ASSERT_LE(size_t(p - properties.data()) + 12 + r.length, properties.size());
        EXPECT_EQ(le32(p), r.id);
        EXPECT_EQ(le32(p + 4), 1u);
        EXPECT_EQ(le32(p + 8), r.length);
        data.emplace_back(p + 12, p + 12 + r.length);
        p += 12 + r.length;
    }
    // Nothing may follow the last record; the checks in the loop alone would let extra bytes pass.
    EXPECT_EQ(p, properties.data() + properties.size());
    EXPECT_EQ(data[5], std::vector<uint8_t>(setup::publisher_certificate,
                                            setup::publisher_certificate + setup::publisher_certificate_size));
    cl::md5_context md5;
    uint8_t digest[16];
    // The digest is computed afresh from the certificate, so a certificate replaced without its
    // derived records is noticed here.
    cl::md5_digest(md5, setup::publisher_certificate, setup::publisher_certificate_size, digest);
    EXPECT_EQ(data[2], std::vector<uint8_t>(digest, digest + 16));
    // The thumbprint is the SHA-1 record in upper-case hexadecimal.
    std::u16string hex;
    for (uint8_t b : data[0]) {
        // High half first, then the low half: 0xA7 becomes "A7".
        hex += u"0123456789ABCDEF"[b >> 4];
        hex += u"0123456789ABCDEF"[b & 15];
    }
    EXPECT_EQ(hex, setup::publisher_thumbprint);
}

TEST_F(trusted_publisher, the_store_takes_the_certificate_and_gives_it_back)
{
    setup::tp_store record = setup::tp_open_store();
    ASSERT_NE(record.store, nullptr);
    ASSERT_TRUE(setup::tp_add_certificate(record, setup::publisher_certificate, setup::publisher_certificate_size));
    EXPECT_EQ(blob_of(publisher_certificate_key), properties);
    // A second add replaces the first: the certificate is deleted before.
    ASSERT_TRUE(setup::tp_add_certificate(record, setup::publisher_certificate, setup::publisher_certificate_size));
    // The store is asked to add new certificates only, so this second add succeeds because the
    // record's context was deleted first. The empty trace further down shows that neither step
    // failed.
    EXPECT_EQ(blob_of(publisher_certificate_key), properties);
    setup::tp_remove_certificate(record);
    // A null context also keeps tp_close from freeing what the removal already gave up.
    EXPECT_EQ(record.certificate, nullptr);
    EXPECT_FALSE(hklm_key_exists(publisher_certificate_key));
    setup::tp_close(record);
    EXPECT_EQ(trace, "");
    // Bytes that are no certificate: refused, traced, and the call counts
    // as done (only access matters to the caller).
    record = setup::tp_open_store();
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_TRUE(setup::tp_add_certificate(record, junk, sizeof junk));
    EXPECT_EQ(trace, "TP Status 1-2148086027\n");
    // Null or empty input returns false before the store is asked, unlike the junk above, which
    // the store itself refuses.
    EXPECT_FALSE(setup::tp_add_certificate(record, nullptr, 5));
    EXPECT_FALSE(setup::tp_add_certificate(record, junk, 0));
    setup::tp_close(record);
}

TEST_F(trusted_publisher, a_certificate_already_in_the_store_stays_there)
{
    setup::tp_store other = setup::tp_open_store();
    ASSERT_TRUE(setup::tp_add_certificate(other, setup::publisher_certificate, setup::publisher_certificate_size));
    // The record here closes without a removal, which sets up a certificate that the next record
    // did not add.
    setup::tp_close(other);   // frees the context, the certificate stays

    setup::tp_store record = setup::tp_open_store();
    EXPECT_TRUE(setup::tp_add_certificate(record, setup::publisher_certificate, setup::publisher_certificate_size));
    EXPECT_EQ(trace, "TP Status 1-2148081669\n");
    // The refused add leaves no context, and this is what makes the removal below do nothing; the
    // last check finds the properties still there.
    EXPECT_EQ(record.certificate, nullptr);
    setup::tp_remove_certificate(record);
    setup::tp_close(record);
    EXPECT_EQ(blob_of(publisher_certificate_key), properties);
}

TEST_F(trusted_publisher, refused_access_creates_missing_store_keys_and_tries_once_more)
{
    // With the whole tree gone, all three keys count as missing, so tp_check_registry_keys returns
    // true and the add is tried again.
    cl::winreg_delete_key_tree(store_key.c_str(), win::hkey_local_machine);
    win::cert_store_refuse_adds(1);
    setup::tp_store record = setup::tp_open_store();
    EXPECT_TRUE(setup::tp_add_certificate(record, setup::publisher_certificate, setup::publisher_certificate_size));
    // 2147942405 is 0x80070005, access denied. The three CC lines follow the keys from parent to
    // child, and no 1A line appears because the retry succeeded.
    EXPECT_EQ(trace, "TP Status 1-2147942405\nTP Status CC1\nTP Status CC3\nTP Status CC5\n");
    EXPECT_EQ(blob_of(publisher_certificate_key), properties);
    setup::tp_remove_certificate(record);
    setup::tp_close(record);

    // Refused twice: the retry fails as well.
    trace.clear();
    cl::winreg_delete_key_tree(store_key.c_str(), win::hkey_local_machine);
    // Two refusals cover both the first attempt and the retry, so the second failure is traced as
    // 1A and the add returns false.
    win::cert_store_refuse_adds(2);
    record = setup::tp_open_store();
    EXPECT_FALSE(setup::tp_add_certificate(record, setup::publisher_certificate, setup::publisher_certificate_size));
    EXPECT_EQ(trace, "TP Status 1-2147942405\nTP Status CC1\nTP Status CC3\nTP Status CC5\nTP Status 1A-2147942405\n");
    setup::tp_close(record);
}

TEST_F(trusted_publisher, with_every_store_key_present_refused_access_goes_the_registry_route)
{
    make_store_keys();
    // False here means that nothing was missing, not that something failed; the empty trace tells
    // the two apart.
    EXPECT_FALSE(setup::tp_check_registry_keys());
    EXPECT_EQ(trace, "");
    win::cert_store_refuse_adds(1);
    setup::tp_store record = setup::tp_open_store();
    // With no key to create there is no reason for a retry, so a single refusal is enough to get
    // false, the caller's sign to write the registry directly.
    EXPECT_FALSE(setup::tp_add_certificate(record, setup::publisher_certificate, setup::publisher_certificate_size));
    EXPECT_EQ(trace, "TP Status 1-2147942405\n");
    trace.clear();
    EXPECT_TRUE(setup::tp_add_certificate_reg(setup::publisher_thumbprint, properties.data(), uint32_t(properties.size())));
    EXPECT_EQ(trace, "TP Status BFA0\nTP Status BFA4\n");
    EXPECT_EQ(blob_of(publisher_certificate_key), properties);

    // Never over an existing key: it stays as it is.
    trace.clear();
    const uint8_t other[] = {1, 2, 3};
    // Different bytes are offered on purpose: had they been written, the comparison below would no
    // longer find the properties.
    EXPECT_FALSE(setup::tp_add_certificate_reg(setup::publisher_thumbprint, other, sizeof other));
    EXPECT_EQ(trace, "TP Status BFA0\nTP Status BFA2-OEX\n");
    EXPECT_EQ(blob_of(publisher_certificate_key), properties);

    trace.clear();
    EXPECT_TRUE(setup::tp_remove_certificate_reg(setup::publisher_thumbprint));
    EXPECT_FALSE(hklm_key_exists(publisher_certificate_key));
    EXPECT_EQ(trace, "");
    // Gone already: the status line has no line end, so the next follows it.
    EXPECT_FALSE(setup::tp_remove_certificate_reg(setup::publisher_thumbprint));
    EXPECT_FALSE(setup::tp_remove_certificate_reg(u""));
    // Only the first of the two calls leaves a line, with 2 for a key not found; the empty
    // thumbprint returns before anything is opened or traced.
    EXPECT_EQ(trace, "TP Status BFD1-2");
    setup::tp_close(record);
}

TEST_F(trusted_publisher, a_failed_blob_write_is_traced_and_empty_input_refused)
{
    make_store_keys();
    // Only the write of "Blob" fails, with status 5, so the key itself is still created and the
    // failure shows up as BFA3-5.
    struct refuse_blob : win::registry_faults {
        win::lstatus on_set_value(std::u16string_view name) override { return name == u"Blob" ? 5 : 0; }
    } faults;
    win::set_registry_faults(&faults);
    const bool added =
        setup::tp_add_certificate_reg(setup::publisher_thumbprint, properties.data(), uint32_t(properties.size()));
    // The fault object is a local, so it is taken out before any check runs; the result waits in a
    // bool until then.
    win::set_registry_faults(nullptr);
    EXPECT_FALSE(added);
    EXPECT_EQ(trace, "TP Status BFA0\nTP Status BFA3-5\n");
    trace.clear();
    EXPECT_FALSE(setup::tp_add_certificate_reg(u"", properties.data(), uint32_t(properties.size())));
    EXPECT_FALSE(setup::tp_add_certificate_reg(setup::publisher_thumbprint, nullptr, 10));
    // BFA0 is written before the input is checked, so each refused call still leaves that one
    // line.
    EXPECT_EQ(trace, "TP Status BFA0\nTP Status BFA0\n");
}

}  // namespace
