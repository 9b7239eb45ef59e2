// wbem_mof_test.cpp: the MOF text handed to the MOF compiler for the
// installer's provider and for odd class lists, and connecting to WMI
// namespaces.
#include "common/com/tests/wbem_fixture.h"

namespace {

using mof = wbem_fixture;

const std::string namespace_piece =
    "#pragma autorecover\n"
    "#pragma namespace(\"\\\\\\\\.\\\\root\")\n"
    "\n"
    "instance of __Namespace {\n"
    "   Name = \"tumo\";\n"
    "};\n"
    "\n"
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\tumo\")\n"
    "\n";

// The alias $PDecoupledInstance ties both registrations to the provider instance. That instance's
// Name has to equal the name in the Provider qualifier of each class, since WMI finds the provider
// of a dynamic class by it.
const std::string registration_piece =
    "class MSFT_DecoupledProvider : __Win32Provider {\n"
    "   [Description(\"Decoupled provider CLSID, do not change. Do not override\"), Override(\"Clsid\")]\n"
    "   String Clsid = \"{226AA588-78D9-475C-A6C7-4166D86D3F23}\";\n"
    "   [Description(\"Hosting Model, provides compatibility with Windows XP and Windows Server .NET. Do not "
    "override.\"), Override(\"HostingModel\")]\n"
    "   string HostingModel = \"Decoupled:Com\";\n"
    "   [Description(\"...\"), Override(\"SecurityDescriptor\")]\n"
    "   string SecurityDescriptor;\n"
    "};\n"
    "\n"
    "instance of MSFT_DecoupledProvider as $PDecoupledInstance {\n"
    "   Name = \"korvalune_provider\";\n"
    "   HostingModel = \"Decoupled:Com:FoldIdentity(FALSE)\";\n"
    "   SecurityDescriptor = \"O:BUG:BUD:(A;;0x1;;;BU)\";\n"
    "};\n"
    "\n"
    "instance of __InstanceProviderRegistration {\n"
    "   Provider = $PDecoupledInstance;\n"
    "   SupportsGet = TRUE;\n"
    "   SupportsPut = TRUE;\n"
    "   SupportsDelete = TRUE;\n"
    "   SupportsEnumeration = TRUE;\n"
    "   QuerySupportLevels = NULL;\n"
    "};\n"
    "\n"
    "instance of __MethodProviderRegistration {\n"
    "   Provider = $PDecoupledInstance;\n"
    "};\n"
    "\n";

TEST_F(mof, the_installers_provider_compiles_namespace_class_and_registration)
{
    // The counter is compared as a difference, so compiler calls made before this test do not
    // matter.
    const uint32_t before = com::mof_compiler_calls();
    cl::wbem_provider::register_mof(*provider);
    EXPECT_EQ(com::mof_compiler_calls(), before + 1);
    // The text is made of three parts in a fixed order: namespace, classes, registration. A
    // property line is an optional "[key]", the type with its three leading blanks, one blank and
    // the name, which gives "[key]   uint32 port_num;" and "   string port_name;".
    EXPECT_EQ(com::mof_compiler_last_buffer(), namespace_piece +
                                                   "[Dynamic,Provider(\"korvalune_provider\")]\n"
                                                   "class korvalune_perf_data {\n"
                                                   "[key]   uint32 port_num;\n"
                                                   "   string port_name;\n"
                                                   "   uint64 bytes;\n"
                                                   "};\n"
                                                   "\n" +
                                                   registration_piece);
}

TEST_F(mof, classes_in_map_order_with_every_key_and_unknown_types_bare)
{
    provider->classes.clear();
    EXPECT_EQ(provider->mof_text(), namespace_piece + registration_piece);   // no classes: pieces 1 and 3
    // b_class is added before a_class, yet a_class must come first in the text: the order is that
    // of the map's keys, not of the calls. Both of b_class's properties are marked as keys, and
    // each gets its own "[key]".
    provider->add_class(u"b_class", {{u"x", 8 | cl::wbem_key_property}, {u"y", 21 | cl::wbem_key_property}});
    // The types 11 and 3 have no MOF name here, so the type part is empty and only the blank
    // before the name is left: " odd;" and "[key] odd_key;". The property is still written, not
    // dropped.
    provider->add_class(u"a_class", {{u"odd", 11}, {u"odd_key", 3 | cl::wbem_key_property}});
    EXPECT_EQ(provider->mof_text(), namespace_piece +
                                        "[Dynamic,Provider(\"korvalune_provider\")]\n"
                                        "class a_class {\n"
                                        " odd;\n"
                                        "[key] odd_key;\n"
                                        "};\n"
                                        "\n"
                                        "[Dynamic,Provider(\"korvalune_provider\")]\n"
                                        "class b_class {\n"
                                        "[key]   string x;\n"
                                        "[key]   uint64 y;\n"
                                        "};\n"
                                        "\n" +
                                        registration_piece);
}

TEST_F(mof, connecting_to_namespaces)
{
    com::iwbem_services* services = nullptr;
    // A failed connect leaves the pointer null, so there is nothing to release after it.
    EXPECT_EQ(cl::wmi_connect(&services, u"root\\absent"), com::wbem_e_invalid_namespace);
    EXPECT_EQ(services, nullptr);
    ASSERT_EQ(cl::wmi_connect(&services, u"root\\tumo"), com::s_ok);
    // What the uninstaller does with it: the class goes.
    EXPECT_EQ(services->delete_class(u"korvalune_perf_data", 0, nullptr, nullptr), com::s_ok);
    // The fixture defined a single class in this namespace, so deleting it leaves the list empty.
    EXPECT_TRUE(com::wmi_class_names(u"root\\tumo").empty());
    // The connection is released while COM is still initialised; the next line ends COM for this
    // thread.
    services->release();
    com::co_uninitialize();   // without COM nothing can be created
    EXPECT_EQ(cl::wmi_connect(&services, u"root\\tumo"), com::co_e_notinitialized);
    // Restores the initialisation that the line above took away, so that the fixture's destructor
    // has one to undo.
    com::co_initialize_ex(nullptr, com::coinit_multithreaded);
}

}  // namespace
