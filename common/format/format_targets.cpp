// format_targets.cpp: the targets' code, compiled once for both widths.
#include "common/format/format_targets.h"

namespace cl {

template class basic_format<char>;
template class basic_format<char16_t>;
template class basic_sformat<char>;
template class basic_sformat<char16_t>;
template class basic_strformat<char>;
template class basic_strformat<char16_t>;

}  // namespace cl
