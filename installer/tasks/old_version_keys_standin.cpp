// old_version_keys_standin.cpp: the least behaviour of the old version keys'
// removal: the product key is left as it is.
#include "installer/tasks/old_version_keys_standin.h"

namespace setup {

void delete_old_version_keys() {}

}  // namespace setup
