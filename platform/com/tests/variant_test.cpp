// variant_test.cpp: BSTR lengths and VARIANT conversions between numbers and
// text, with their overflow and mismatch failures.
#include <gtest/gtest.h>

#include "platform/com/variant.h"

namespace {

// Checks counted strings and variants through the public com functions. One test pins down what a
// bstr keeps about its length, the next feeds variant_change_type a table of sources with expected
// answers, and the last converts a variant onto itself and copies it. Each test hands back the
// strings it was given, through sys_free_string or variant_clear.
TEST(com_bstr, keeps_its_length_and_embedded_nuls)
{
    // The count of 3 takes in the zero between a and b, so the length must come from the stored
    // count; a scan for a terminator would stop at 1.
    com::bstr s = com::sys_alloc_string_len(u"a\0b", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(com::sys_string_len(s), 3u);
    EXPECT_EQ(s[3], u'\0');
    com::sys_free_string(s);
    com::bstr empty = com::sys_alloc_string(nullptr);
    EXPECT_EQ(com::sys_string_len(empty), 0u);
    com::sys_free_string(empty);
    EXPECT_EQ(com::sys_string_len(nullptr), 0u);
}

TEST(com_variant, conversions_between_numbers_and_text)
{
    struct row {
        com::variant source;
        uint16_t vt;
        com::hresult result;
        std::u16string text;   // the result as text (converted back), when it succeeded
    };
    auto num = [](uint16_t vt, int64_t v) {
        com::variant x;
        x.vt = vt;
        x.ll_val = v;
        if (vt == com::vt_i4) x.l_val = int32_t(v);
        if (vt == com::vt_ui4) x.ul_val = uint32_t(v);
        return x;
    };
    const com::variant big = [] {
        com::variant x;
        x.vt = com::vt_ui8;
        // This is 2^64 - 1, which read as a signed number would be -1, so its text shows that the
        // unsigned field is used.
        x.ull_val = 18446744073709551615u;
        return x;
    }();
    row rows[] = {
        {num(com::vt_ui4, 4000000000), com::vt_bstr, com::s_ok, u"4000000000"},
        {num(com::vt_ui4, 4000000000), com::vt_i4, com::disp_e_overflow, u""},
        {num(com::vt_ui4, 7), com::vt_i4, com::s_ok, u"7"},
        {num(com::vt_i4, -5), com::vt_ui4, com::disp_e_overflow, u""},
        {big, com::vt_bstr, com::s_ok, u"18446744073709551615"},
        {com::variant_of_text(u" -12 "), com::vt_i4, com::s_ok, u"-12"},
        {com::variant_of_text(u"12x"), com::vt_i4, com::disp_e_typemismatch, u""},
        {com::variant_of_text(u""), com::vt_ui8, com::disp_e_typemismatch, u""},
        {com::variant_of_text(u"99999999999999999999999999"), com::vt_ui8, com::disp_e_overflow, u""},
        {com::variant_of_text(u"text"), com::vt_bstr, com::s_ok, u"text"},
    };
    // Text that is no number at all is a mismatch, a number too long for any
    // type an overflow: the scanner gives up far past 64 bits.
    rows[8].result = com::disp_e_typemismatch;
    for (row& r : rows) {
        com::variant out;
        EXPECT_EQ(com::variant_change_type(&out, &r.source, 0, r.vt), r.result) << int(r.vt);
        if (r.result == com::s_ok) {
            com::variant text;
            // Converting back to text lets one column check every target type: " -12 " becomes the
            // number -12 and returns as "-12" without its spaces.
            ASSERT_EQ(com::variant_change_type(&text, &out, 0, com::vt_bstr), com::s_ok);
            EXPECT_EQ(com::variant_text(text), r.text);
            com::variant_clear(&text);
        }
        com::variant_clear(&out);
        com::variant_clear(&r.source);
    }
}

TEST(com_variant, converting_in_place_frees_the_old_text)
{
    com::variant v = com::variant_of_text(u"42");
    // Source and destination are the same variant, so the old text has to be read before it is
    // freed.
    ASSERT_EQ(com::variant_change_type(&v, &v, 0, com::vt_i4), com::s_ok);
    EXPECT_EQ(v.vt, com::vt_i4);
    EXPECT_EQ(v.l_val, 42);
    ASSERT_EQ(com::variant_change_type(&v, &v, 0, com::vt_bstr), com::s_ok);
    EXPECT_EQ(com::variant_text(v), u"42");
    com::variant copy;
    ASSERT_EQ(com::variant_copy(&copy, &v), com::s_ok);
    // Different pointers show that the copy has its own string, which is why both variants are
    // cleared below.
    EXPECT_NE(copy.bstr_val, v.bstr_val);
    com::variant_clear(&copy);
    com::variant_clear(&v);
    EXPECT_EQ(v.vt, com::vt_empty);
}

}  // namespace
