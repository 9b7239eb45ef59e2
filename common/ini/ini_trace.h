// ini_trace.h: the trace lines of the ini files, in each build's own words
// and on its own tracer list.
#pragma once

#include <cstdint>
#include <string_view>

namespace cl {

// "file '%?' open error 0x%x\n" with the status in the driver, "file '%?'
// open error %u\n" with the Win32 error in the programs; error list.
void ini_trace_open_error(std::u16string_view path, uint32_t code);
// "cannot create temp file '%?'\n".
void ini_trace_temp_error(std::u16string_view temp_path);
// "error(s) writing to '%?'\n".
void ini_trace_write_errors(std::u16string_view temp_path);
// "error while copying from temp '%?' to '%?'\n".
void ini_trace_copy_error(std::u16string_view temp_path, std::u16string_view path);

// "ini '%?': refused a name, value or line that would not read back as
// written in [%?]\n".
void ini_trace_refused(std::u16string_view path, std::u16string_view section);

}  // namespace cl
