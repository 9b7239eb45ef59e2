// wmi_test.cpp: class definitions and instances with their properties, the
// locator's namespaces and their class look-ups and deletions, and the MOF
// compiler's record of what it was given.
#include <gtest/gtest.h>

#include "platform/com/wmi.h"

namespace {

// Exercises class definitions, the locator with its namespaces, and the MOF compiler through their
// COM-style interfaces. The fixture initialises COM before each test, and afterwards calls
// wmi_clear before co_uninitialize. The tests obtain objects by spawning them or through
// co_create_instance, call them, and release each reference they were given.
struct wmi : ::testing::Test {
    wmi() { com::co_initialize_ex(nullptr, com::coinit_multithreaded); }
    ~wmi() override
    {
        com::wmi_clear();
        com::co_uninitialize();
    }
};

TEST_F(wmi, instances_carry_their_class_and_values)
{
    com::iwbem_class_object* definition =
        com::wmi_new_class_object(u"perf", {{u"port_num", com::cim_uint32}, {u"port_name", com::cim_string}});
    com::iwbem_class_object* instance = nullptr;
    ASSERT_EQ(definition->spawn_instance(0, &instance), com::s_ok);
    com::variant v = com::variant_of_text(u"eth0");
    // The property was declared as port_name, so this put succeeds only if names are matched
    // without regard to case. The enumeration below still reports the declared spelling.
    EXPECT_EQ(instance->put(u"PORT_NAME", 0, &v, 0), com::s_ok);
    // A name outside the definition is refused; put does not add a property to an instance.
    EXPECT_EQ(instance->put(u"absent", 0, &v, 0), com::wbem_e_not_found);
    // The text is cleared before the enumeration reads eth0 back, so the instance must hold its
    // own copy.
    com::variant_clear(&v);
    std::vector<std::u16string> seen;
    instance->begin_enumeration(0);
    for (;;) {
        com::bstr name = nullptr;
        com::variant value;
        com::cimtype type = 0;
        if (instance->next(0, &name, &value, &type, nullptr) != com::s_ok) break;
        seen.push_back(std::u16string(name) + u"=" +
                       (value.vt == com::vt_null ? std::u16string(u"null") : com::variant_text(value)));
        // Each round hands out a new name and value that belong to the caller, so both are freed
        // before the next call.
        com::sys_free_string(name);
        com::variant_clear(&value);
    }
    // The class name comes first, then the properties in declaration order; port_num was never put
    // and so reads as null.
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"__CLASS=perf", u"port_num=null", u"port_name=eth0"}));
    com::iwbem_class_object* again = nullptr;
    // Only a definition can spawn: an instance answers the same call with an invalid parameter.
    EXPECT_EQ(instance->spawn_instance(0, &again), com::wbem_e_invalid_parameter);
    instance->release();
    definition->release();
}

TEST_F(wmi, the_locator_connects_to_existing_namespaces_only)
{
    com::iwbem_locator* locator = nullptr;
    ASSERT_EQ(com::co_create_instance(com::clsid_wbem_locator, nullptr, com::clsctx_inproc_server,
                                      com::iid_iwbem_locator, reinterpret_cast<void**>(&locator)),
              com::s_ok);
    com::iwbem_services* ns = nullptr;
    EXPECT_EQ(locator->connect_server(u"root\\tumo", nullptr, nullptr, nullptr, 0, nullptr, nullptr, &ns),
              com::wbem_e_invalid_namespace);
    // Defining a class is enough to make its namespace exist. The connect below spells it in lower
    // case and with the local machine prefix, and must still reach the same one.
    com::wmi_define_class(u"ROOT\\Tumo", u"korvalune_perf_data", {{u"port_num", com::cim_uint32}});
    ASSERT_EQ(locator->connect_server(u"\\\\.\\root\\tumo", nullptr, nullptr, nullptr, 0, nullptr, nullptr, &ns),
              com::s_ok);
    com::iwbem_class_object* c = nullptr;
    EXPECT_EQ(ns->get_object(u"korvalune_perf_data", 0, nullptr, &c, nullptr), com::s_ok);
    ASSERT_NE(c, nullptr);
    c->release();
    EXPECT_EQ(ns->delete_class(u"korvalune_perf_data", 0, nullptr, nullptr), com::s_ok);
    // The second deletion finds nothing, which shows that the first really removed the class; the
    // look-up and the class list below confirm it.
    EXPECT_EQ(ns->delete_class(u"korvalune_perf_data", 0, nullptr, nullptr), com::wbem_e_not_found);
    EXPECT_EQ(ns->get_object(u"korvalune_perf_data", 0, nullptr, &c, nullptr), com::wbem_e_not_found);
    EXPECT_EQ(ns->exec_query(u"WQL", u"select", 0, nullptr, nullptr), com::wbem_e_not_available);
    EXPECT_TRUE(com::wmi_class_names(u"root\\tumo").empty());
    ns->release();
    locator->release();
}

TEST_F(wmi, the_mof_compiler_records_its_buffer)
{
    com::imof_compiler* compiler = nullptr;
    ASSERT_EQ(com::co_create_instance(com::clsid_mof_compiler, nullptr, com::clsctx_inproc_server,
                                      com::iid_imof_compiler, reinterpret_cast<void**>(&compiler)),
              com::s_ok);
    // The count is compared with its value before the call, so calls made earlier in the process
    // do not matter.
    const uint32_t before = com::mof_compiler_calls();
    const std::string text = "#pragma autorecover\n";
    com::wbem_compile_status_info info;
    EXPECT_EQ(compiler->compile_buffer(int32_t(text.size()), reinterpret_cast<const uint8_t*>(text.data()), nullptr,
                                       nullptr, nullptr, nullptr, 0, 0, 0, &info),
              com::s_ok);
    EXPECT_EQ(com::mof_compiler_calls(), before + 1);
    EXPECT_EQ(com::mof_compiler_last_buffer(), text);
    compiler->release();
}

}  // namespace
