// com_test.cpp: GUID text both ways, the per-thread initialisation and
// creating objects through registered in-process class factories.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/com/com.h"

namespace {

// Serves as the class id in the object test, and once as an interface id that the object does not
// offer.
const com::guid sample = {0x1234ABCD, 0x2E37, 0x11D2, {0xAE, 0xC9, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20}};

TEST(com_guid, text_is_braced_upper_case_and_reads_back)
{
    // The text is 38 characters and a terminator, so 39 is the smallest size that works; with 38
    // the function returns 0.
    char16_t buffer[39];
    EXPECT_EQ(com::string_from_guid2(sample, buffer, 39), 39);
    EXPECT_EQ(std::u16string(buffer), u"{1234ABCD-2E37-11D2-AEC9-00C04FB68820}");
    EXPECT_EQ(com::string_from_guid2(sample, buffer, 38), 0);
    com::guid back;
    EXPECT_TRUE(com::guid_from_text(u"{1234abcd-2e37-11d2-aec9-00c04fb68820}", back));
    EXPECT_EQ(back, sample);
    // In turn: no braces, a last digit that is not hexadecimal, a wrong separator, and empty text.
    for (const char16_t* bad : {u"6DAF9757-2E37-11D2-AEC9-00C04FB68820", u"{6DAF9757-2E37-11D2-AEC9-00C04FB6882G}",
                                u"{6DAF9757+2E37-11D2-AEC9-00C04FB68820}", u""})
        EXPECT_FALSE(com::guid_from_text(bad, back)) << std::u16string(bad).size();
}

// An object that counts its references; the factory makes one per call.
struct counted final : com::iunknown {
    // Starts at 0, so whoever makes the object must take the first reference before handing it on.
    std::atomic<uint32_t> refs{0};
    static inline std::atomic<int> alive{0};
    counted() { ++alive; }
    ~counted() { --alive; }
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (iid != com::iid_iunknown) {
            *out = nullptr;
            return com::e_nointerface;
        }
        *out = static_cast<com::iunknown*>(this);
        // The pointer handed out carries its own reference, which the receiver releases.
        add_ref();
        return com::s_ok;
    }
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override
    {
        // The count is copied first, because the member is gone once the object deletes itself.
        const uint32_t left = --refs;
        if (left == 0) delete this;
        return left;
    }
};

struct factory final : com::iclass_factory {
    // Reaching 0 deletes nothing, as the factory lives on the test's stack; the count lets the
    // test see when the registration takes and drops its reference.
    std::atomic<uint32_t> refs{0};
    com::hresult query_interface(const com::guid&, void** out) override
    {
        *out = nullptr;
        return com::e_nointerface;
    }
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override { return --refs; }
    com::hresult create_instance(com::iunknown* outer, const com::guid& iid, void** out) override
    {
        if (outer) return com::class_e_noaggregation;
        auto* object = new counted;
        // This reference keeps the object alive during the query. On success the count goes 1, 2,
        // 1 and the caller's reference remains; on failure it goes 1, 0 and the object deletes
        // itself.
        object->add_ref();
        const com::hresult h = object->query_interface(iid, out);
        object->release();
        return h;
    }
    com::hresult lock_server(bool) override { return com::s_ok; }
};

TEST(com_objects, created_through_the_registered_factory_while_com_is_initialised)
{
    factory f;
    uint32_t cookie = 0;
    // Starts non-null so that the check below proves a failed call clears it.
    void* out = &f;
    EXPECT_EQ(com::co_create_instance(sample, nullptr, com::clsctx_inproc_server, com::iid_iunknown, &out),
              com::co_e_notinitialized);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(com::co_initialize_ex(nullptr, com::coinit_multithreaded), com::s_ok);
    // A repeated initialisation answers s_false but still counts, hence the two co_uninitialize
    // calls at the end.
    EXPECT_EQ(com::co_initialize_ex(nullptr, com::coinit_multithreaded), com::s_false);
    EXPECT_EQ(com::co_create_instance(sample, nullptr, com::clsctx_inproc_server, com::iid_iunknown, &out),
              com::regdb_e_classnotreg);
    ASSERT_EQ(com::co_register_class_object(sample, &f, cookie), com::s_ok);
    EXPECT_EQ(f.refs, 1u);
    ASSERT_EQ(com::co_create_instance(sample, nullptr, com::clsctx_inproc_server, com::iid_iunknown, &out), com::s_ok);
    EXPECT_EQ(counted::alive, 1);
    static_cast<com::iunknown*>(out)->release();
    EXPECT_EQ(counted::alive, 0);
    // The factory is reached but the interface is refused; the unchanged count of living objects
    // shows that the rejected one was freed.
    EXPECT_EQ(com::co_create_instance(sample, nullptr, com::clsctx_inproc_server, sample, &out), com::e_nointerface);
    EXPECT_EQ(counted::alive, 0);
    // A registration made without naming a context serves in-process requests and is not found by
    // one for a local server.
    EXPECT_EQ(com::co_create_instance(sample, nullptr, com::clsctx_local_server, com::iid_iunknown, &out),
              com::regdb_e_classnotreg);
    EXPECT_EQ(com::co_revoke_class_object(cookie), com::s_ok);
    EXPECT_EQ(f.refs, 0u);
    // A cookie works once; after the revoke it names nothing.
    EXPECT_EQ(com::co_revoke_class_object(cookie), com::e_invalidarg);
    com::co_uninitialize();
    com::co_uninitialize();
    EXPECT_FALSE(com::co_initialized());
}

}  // namespace
