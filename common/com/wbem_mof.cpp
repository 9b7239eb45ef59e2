// wbem_mof.cpp: the MOF text that creates the provider's namespace, declares
// its classes as dynamic classes of the provider and registers it as a
// decoupled instance provider, compiled by the system's MOF compiler; and
// the connection to a WMI namespace.
#include "common/com/wbem_provider.h"

#if !KORVALUNE_KERNEL

#include "common/text/convert.h"

namespace cl {

namespace {

constexpr char16_t namespace_piece[] =
    u"#pragma autorecover\n"
    u"#pragma namespace(\"\\\\\\\\.\\\\root\")\n"
    u"\n"
    u"instance of __Namespace {\n"
    u"   Name = \"#ns_name\";\n"
    u"};\n"
    u"\n"
    u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\#ns_name\")\n"
    u"\n";

// The class has to be declared before its instance, and the alias $PDecoupledInstance lets both
// registrations refer to that one instance. QuerySupportLevels = NULL agrees with exec_query and
// exec_query_async, which refuse queries.
constexpr char16_t registration_piece[] =
    u"class MSFT_DecoupledProvider : __Win32Provider {\n"
    u"   [Description(\"Decoupled provider CLSID, do not change. Do not override\"), Override(\"Clsid\")]\n"
    u"   String Clsid = \"{226AA588-78D9-475C-A6C7-4166D86D3F23}\";\n"
    u"   [Description(\"Hosting Model, provides compatibility with Windows XP and Windows Server .NET. "
    u"Do not override.\"), Override(\"HostingModel\")]\n"
    u"   string HostingModel = \"Decoupled:Com\";\n"
    u"   [Description(\"...\"), Override(\"SecurityDescriptor\")]\n"
    u"   string SecurityDescriptor;\n"
    u"};\n"
    u"\n"
    u"instance of MSFT_DecoupledProvider as $PDecoupledInstance {\n"
    u"   Name = \"#prov_name\";\n"
    u"   HostingModel = \"Decoupled:Com:FoldIdentity(FALSE)\";\n"
    u"   SecurityDescriptor = \"O:BUG:BUD:(A;;0x1;;;BU)\";\n"
    u"};\n"
    u"\n"
    u"instance of __InstanceProviderRegistration {\n"
    u"   Provider = $PDecoupledInstance;\n"
    u"   SupportsGet = TRUE;\n"
    u"   SupportsPut = TRUE;\n"
    u"   SupportsDelete = TRUE;\n"
    u"   SupportsEnumeration = TRUE;\n"
    u"   QuerySupportLevels = NULL;\n"
    u"};\n"
    u"\n"
    u"instance of __MethodProviderRegistration {\n"
    u"   Provider = $PDecoupledInstance;\n"
    u"};\n"
    u"\n";

void replace_all(std::u16string& text, std::u16string_view mark, std::u16string_view value)
{
    // The search resumes behind the inserted value, not at its start. A value that itself contains
    // the mark is thus never replaced again, and the loop ends.
    for (size_t p = 0; (p = text.find(mark, p)) != std::u16string::npos; p += value.size())
        text.replace(p, mark.size(), value);
}

const char16_t* type_word(uint32_t type)
{
    // The key bit is masked off first, so 0x80000013 selects the same word as 19, uint32.
    switch (type & ~wbem_key_property) {
    case 8: return u"   string";
    case 19: return u"   uint32";
    case 21: return u"   uint64";
    default: return u"";
    }
}

}  // namespace

// Fills the marks in the two fixed pieces and generates the class declarations between them.
std::string wbem_provider::mof_text() const
{
    std::u16string first = namespace_piece;
    std::u16string third = registration_piece;
    // Only the fixed pieces carry marks. The class piece is built from the names directly, so a
    // class or property name that looks like a mark stays as it is.
    for (std::u16string* piece : {&first, &third}) {
        replace_all(*piece, u"#ns_name", namespace_name);
        replace_all(*piece, u"#prov_name", provider_name);
    }
    std::u16string second;
    // The map yields the classes in name order, so the text does not depend on the order of the
    // add_class calls.
    for (const auto& [name, entry] : classes) {
        second += u"[Dynamic,Provider(\"" + provider_name + u"\")]\n";
        second += u"class " + name + u" {\n";
        for (const wbem_property& p : entry.properties) {
            // A property "Id" of type 0x80000008 becomes "[key]   string Id;".
            if (p.type & wbem_key_property) second += u"[key]";
            second += type_word(p.type);
            second += u" " + p.name + u";\n";
        }
        second += u"};\n\n";
    }
    return to_multibyte(cp_acp, first + second + third);
}

// Builds the text from the provider's current names and classes, so these must be set before the
// call. It returns without a word to the caller when the compiler object cannot be created.
void wbem_provider::register_mof(const wbem_provider& provider)
{
    const std::string text = provider.mof_text();
    com::imof_compiler* compiler = nullptr;
    if (com::failed(com::co_create_instance(com::clsid_mof_compiler, nullptr, com::clsctx_inproc_server,
                                            com::iid_imof_compiler, reinterpret_cast<void**>(&compiler))) ||
        compiler == nullptr)
        return;
    com::wbem_compile_status_info info;
    // The compiler reads raw bytes with an explicit length, so the size is that of the converted
    // text, not of the UTF-16 text.
    compiler->compile_buffer(int32_t(text.size()), reinterpret_cast<const uint8_t*>(text.data()), nullptr, nullptr,
                             nullptr, nullptr, 0, 0, 0, &info);
    compiler->release();
}

com::hresult wmi_connect(com::iwbem_services** ns, std::u16string_view namespace_path)
{
    com::iwbem_locator* locator = nullptr;
    com::hresult h = com::co_create_instance(com::clsid_wbem_locator, nullptr, com::clsctx_inproc_server,
                                             com::iid_iwbem_locator, reinterpret_cast<void**>(&locator));
    if (com::failed(h)) return h;
    // The view need not end in a null, so the path is copied by length into a BSTR, which stays
    // ours to free after the call.
    com::bstr path = com::sys_alloc_string_len(namespace_path.data(), uint32_t(namespace_path.size()));
    h = locator->connect_server(path, nullptr, nullptr, nullptr, 0, nullptr, nullptr, ns);
    com::sys_free_string(path);
    // The security settings belong to this proxy. The impersonate level lets WMI act as the caller
    // while it serves calls made through it.
    if (com::succeeded(h))
        h = com::co_set_proxy_blanket(*ns, com::rpc_c_authn_winnt, com::rpc_c_authz_none, nullptr,
                                      com::rpc_c_authn_level_call, com::rpc_c_imp_level_impersonate, nullptr,
                                      com::eoac_none);
    locator->release();
    return h;
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
