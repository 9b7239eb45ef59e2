// object_path_fuzz.cpp: any text as a WMI object path for a provider with a
// keyed and an unkeyed class: parsing ends, and a well-formed path names a
// known class with as many key values as key names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/com/wbem_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static cl::wbem_provider* provider = [] {
        auto* p = new cl::wbem_provider;
        p->add_ref();
        p->namespace_name = u"tumo";
        p->add_class(u"korvalune_perf_data", {{u"port_num", 19 | cl::wbem_key_property}, {u"port_name", 8}});
        p->add_class(u"two", {{u"a", 8 | cl::wbem_key_property}, {u"b", 8 | cl::wbem_key_property}});
        p->add_class(u"p", {{u"x", 8}});
        return p;
    }();
    std::u16string path(size / 2, u'\0');
    for (size_t i = 0; i < path.size(); ++i)
        path[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    std::u16string class_name;
    std::vector<std::u16string> names, values;
    if (provider->parse_object_path(path, class_name, names, values)) {
        if (provider->classes.count(class_name) == 0 || names.empty() || names.size() != values.size()) std::abort();
    }
    return 0;
}
