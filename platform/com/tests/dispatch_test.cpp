// dispatch_test.cpp: the compiled type library as LoadTypeLib serves it,
// name lookup, and DispInvoke's member choice, argument conversion and
// errors over a table of member functions.
#include <gtest/gtest.h>

#include <vector>

#include "platform/com/tests/sample_object.h"

namespace {

// Each test gets a fresh object over the sample's type information. Both are held by one reference
// that TearDown gives back, the object first because it was made from the information.
struct dispatch : ::testing::Test {
    void SetUp() override
    {
        info = sample::type_info();
        ASSERT_NE(info, nullptr);
        object = new sample::object(info);
    }
    void TearDown() override
    {
        object->release();
        info->release();
    }

    // Invokes by DISPID with the arguments in declaration order.
    com::hresult call(int32_t id, uint16_t flags, std::vector<com::variant> args, com::variant* result,
                      uint32_t* arg_err = nullptr, bool named_put = false)
    {
        // DISPPARAMS lists arguments last to first, so the arguments 40 and 2 go in as 2 and 40.
        // An argument error index counts in that reversed order too.
        std::vector<com::variant> reversed(args.rbegin(), args.rend());
        // A property put may mark its new value as a named argument with this reserved id. The
        // variable must live until invoke returns, since the parameters point to it.
        int32_t put = com::dispid_propertyput;
        com::disp_params p{reversed.data(), named_put ? &put : nullptr, uint32_t(reversed.size()), named_put ? 1u : 0u};
        // Starts at a value that is no argument's index, so a test can tell an index that was
        // written from one that was not.
        uint32_t err = 0xFFFF;
        const com::hresult h = object->invoke(id, com::iid_null, 0x409, flags, &p, result, nullptr, &err);
        if (arg_err) *arg_err = err;
        // The arguments are cleared here, so tests pass freshly made variants and have none to
        // free afterwards.
        for (com::variant& v : reversed)
            com::variant_clear(&v);
        return h;
    }

    static com::variant number(int32_t n)
    {
        com::variant v;
        v.vt = com::vt_i4;
        v.l_val = n;
        return v;
    }

    com::itype_info* info = nullptr;
    sample::object* object = nullptr;
};

TEST_F(dispatch, type_library_loads_only_the_running_programs_own_resource)
{
    com::itype_lib* lib = nullptr;
    char16_t own[260] = {};
    // The module name call fills the buffer before the string's constructor reads it, because
    // arguments are evaluated first; its result is the length.
    const std::u16string program(own, win::get_module_file_name_w(nullptr, own, 260));
    // In turn: a resource number that is not there, an empty one, one that is not a number, no
    // number at all, and a path other than the running program's. Number 7 is the one that loads
    // below.
    for (const std::u16string& bad : {program + u"\\8", program + u"\\", program + u"\\x", program,
                                      std::u16string(u"C:\\Windows\\other.exe\\7")}) {
        // The length identifies the failing case, as the stream can't print UTF-16 text.
        EXPECT_EQ(com::load_type_lib(bad.c_str(), &lib), com::type_e_cantloadlibrary) << bad.size();
        EXPECT_EQ(lib, nullptr);
    }
    ASSERT_EQ(com::load_type_lib((program + u"\\7").c_str(), &lib), com::s_ok);
    EXPECT_EQ(lib->get_type_info_count(), 1u);
    com::bstr name = nullptr, help = nullptr;
    // Index -1 asks for the documentation of the library itself rather than of one of its types.
    EXPECT_EQ(lib->get_documentation(-1, &name, &help), com::s_ok);
    EXPECT_EQ(std::u16string(help), u"Sample Type Library");
    com::sys_free_string(name);
    com::sys_free_string(help);
    com::itype_info* other = nullptr;
    EXPECT_EQ(lib->get_type_info_of_guid(sample::iid_other, &other), com::type_e_elementnotfound);
    EXPECT_EQ(other, nullptr);
    lib->release();
}

TEST_F(dispatch, names_resolve_without_regard_to_case_with_parameter_positions)
{
    // The first name is the member, the others are its parameters, answered by their position in
    // the declaration. "b" is asked for before "A", so the ids come back as 1 and then 0.
    std::u16string member = u"ADD", a = u"b", b = u"A", unknown = u"c";
    char16_t* names[] = {member.data(), a.data(), b.data()};
    int32_t ids[3] = {};
    EXPECT_EQ(com::disp_get_ids_of_names(info, names, 3, ids), com::s_ok);
    EXPECT_EQ(ids[0], 902);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);
    // One unknown parameter fails the whole call, yet the names that were found keep their ids:
    // 902 stays and the second becomes dispid_unknown.
    names[1] = unknown.data();
    EXPECT_EQ(com::disp_get_ids_of_names(info, names, 2, ids), com::disp_e_unknownname);
    EXPECT_EQ(ids[0], 902);
    EXPECT_EQ(ids[1], com::dispid_unknown);
    std::u16string missing = u"nothing";
    names[0] = missing.data();
    EXPECT_EQ(object->get_ids_of_names(com::iid_null, names, 1, 0, ids), com::disp_e_unknownname);
    EXPECT_EQ(ids[0], com::dispid_unknown);

    com::bstr got[4] = {};
    // Starts at a wrong value so that the checks prove it is written: 3 for the member and its two
    // parameters, and 0 after the failed lookup.
    uint32_t count = 9;
    EXPECT_EQ(info->get_names(902, got, 4, &count), com::s_ok);
    ASSERT_EQ(count, 3u);   // the result parameter has no name here
    EXPECT_EQ(std::u16string(got[0]), u"add");
    EXPECT_EQ(std::u16string(got[2]), u"b");
    for (uint32_t i = 0; i < count; ++i)
        com::sys_free_string(got[i]);
    EXPECT_EQ(info->get_names(999, got, 1, &count), com::type_e_elementnotfound);
    EXPECT_EQ(count, 0u);
}

TEST_F(dispatch, members_are_called_with_converted_arguments)
{
    com::variant result;
    // The text " 40" is converted to the declared integer type, its leading blank ignored, and 40
    // + 2 gives 42.
    EXPECT_EQ(call(902, com::dispatch_method, {com::variant_of_text(u" 40"), number(2)}, &result), com::s_ok);
    EXPECT_EQ(result.vt, com::vt_i4);
    EXPECT_EQ(result.l_val, 42);

    // This put names its value with dispid_propertyput, while the one on 903 below passes it
    // unnamed; both forms have to work.
    EXPECT_EQ(call(901, com::dispatch_propertyput, {com::variant_of_text(u"second")}, nullptr, nullptr, true),
              com::s_ok);
    EXPECT_EQ(object->name, u"second");
    // A script reads a property with both flags; the get answers.
    EXPECT_EQ(call(901, com::dispatch_method | com::dispatch_propertyget, {}, &result), com::s_ok);
    EXPECT_EQ(com::variant_text(result), u"second");
    com::variant_clear(&result);

    // The number 5 is converted to a boolean, where everything but 0 is true.
    EXPECT_EQ(call(903, com::dispatch_propertyput, {number(5)}, nullptr), com::s_ok);
    EXPECT_TRUE(object->flag);

    EXPECT_EQ(call(904, com::dispatch_method, {com::variant_of_text(u"back")}, &result), com::s_ok);
    EXPECT_EQ(com::variant_text(result), u"back");
    com::variant_clear(&result);

    EXPECT_EQ(call(905, com::dispatch_propertyget, {}, &result), com::s_ok);
    // The type is asserted before the pointer is read, as the variant's fields share storage.
    // Clearing the variant then releases the object it holds.
    ASSERT_EQ(result.vt, com::vt_dispatch);
    ASSERT_NE(result.punk_val, nullptr);
    com::variant_clear(&result);
}

TEST_F(dispatch, wrong_calls_answer_the_dispatch_errors)
{
    com::variant result;
    uint32_t arg_err = 0;
    struct wrong {
        int32_t id;
        uint16_t flags;
        std::vector<com::variant> args;
        com::hresult expected;
    };
    std::vector<wrong> cases;
    // 902 takes two arguments, so one and three are both wrong. The cases after that name a member
    // that exists but not for the flags given, or an id without a callable member. 901 with the
    // method flag alone fails, though with both flags it is read as a property.
    cases.push_back({902, com::dispatch_method, {number(1)}, com::disp_e_badparamcount});
    cases.push_back({902, com::dispatch_method, {number(1), number(2), number(3)}, com::disp_e_badparamcount});
    cases.push_back({902, com::dispatch_propertyget, {number(1), number(2)}, com::disp_e_membernotfound});
    cases.push_back({901, com::dispatch_method, {}, com::disp_e_membernotfound});
    cases.push_back({950, com::dispatch_method | com::dispatch_propertyget, {}, com::disp_e_membernotfound});
    cases.push_back({907, com::dispatch_method, {}, com::disp_e_membernotfound});
    for (wrong& c : cases) {
        EXPECT_EQ(call(c.id, c.flags, std::move(c.args), &result), c.expected) << c.id;
        // The result is shared by all cases and starts empty, so this also shows that no failed
        // call wrote to it.
        EXPECT_EQ(result.vt, com::vt_empty);
    }
    // The unconvertible argument is the second of two, which is index 0 in reversed order; in the
    // next call it is the first, which is index 1.
    EXPECT_EQ(call(902, com::dispatch_method, {number(1), com::variant_of_text(u"two")}, &result, &arg_err),
              com::disp_e_typemismatch);
    EXPECT_EQ(arg_err, 0u);   // the last argument comes first
    EXPECT_EQ(call(902, com::dispatch_method, {com::variant_of_text(u"one"), number(2)}, &result, &arg_err),
              com::disp_e_typemismatch);
    EXPECT_EQ(arg_err, 1u);

    // Names the first parameter by its position. A named argument outside a property put is
    // refused, even though the count and the types fit.
    int32_t named = 0;
    com::variant one = number(1), two = number(2);
    com::variant args[] = {two, one};
    com::disp_params p{args, &named, 2, 1};
    EXPECT_EQ(object->invoke(902, com::iid_null, 0, com::dispatch_method, &p, &result, nullptr, nullptr),
              com::disp_e_nonamedargs);
}

TEST(variant_localbool, the_locales_words_convert_only_when_asked)
{
    // Without the flag, the word is no number and can't become a boolean; with it, "true" gives
    // -1, the value COM uses for true.
    com::variant word = com::variant_of_text(u"true"), out;
    EXPECT_EQ(com::variant_change_type(&out, &word, 0, com::vt_bool), com::disp_e_typemismatch);
    EXPECT_EQ(com::variant_change_type(&out, &word, com::variant_localbool, com::vt_bool), com::s_ok);
    EXPECT_EQ(out.bool_val, -1);
    com::variant_clear(&word);
    // Case does not matter, nor do blanks around the word.
    for (const char16_t* text : {u"FALSE", u" False "}) {
        word = com::variant_of_text(text);
        EXPECT_EQ(com::variant_change_type(&out, &word, com::variant_localbool, com::vt_bool), com::s_ok);
        EXPECT_EQ(out.bool_val, 0);
        com::variant_clear(&word);
    }
    word = com::variant_of_text(u"yes");
    EXPECT_EQ(com::variant_change_type(&out, &word, com::variant_localbool, com::vt_bool), com::disp_e_typemismatch);
    // The flag concerns conversions to boolean; it does not help a word become an integer.
    EXPECT_EQ(com::variant_change_type(&out, &word, com::variant_localbool, com::vt_i4), com::disp_e_typemismatch);
    com::variant_clear(&word);
    // Numeric text still converts when the flag is set: "0" is read as a number and gives false.
    word = com::variant_of_text(u"0");
    EXPECT_EQ(com::variant_change_type(&out, &word, com::variant_localbool, com::vt_bool), com::s_ok);
    EXPECT_EQ(out.bool_val, 0);
    com::variant_clear(&word);
}

}  // namespace
