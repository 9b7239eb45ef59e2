// version_resource_standin.cpp: no file has a version resource here.
#include "dll/install/version_resource_standin.h"

namespace velkond {

bool get_product_version(std::u16string_view, uint32_t&, uint32_t&)
{
    return false;
}

}  // namespace velkond
