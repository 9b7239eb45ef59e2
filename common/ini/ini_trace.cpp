// ini_trace.cpp: the trace lines of the ini files. The driver writes them all
// to its error list; the programs write the open error there and the
// write-back's messages to the trace list.
#include "common/ini/ini_trace.h"

#include "common/format/format.h"
#include "common/ini/ini_line.h"
#include "common/sync/build.h"
#include "common/trace/tracer.h"

namespace cl {

namespace {

tracer* message_list()
{
    return kernel_build ? &error_tracer : &msg_tracer;
}

}  // namespace

void ini_trace_open_error(std::u16string_view path, uint32_t code)
{
    if constexpr (kernel_build)
        trace_write(&error_tracer, format("file '%?' open error 0x%x\n", path, code));
    else
        trace_write(&error_tracer, format("file '%?' open error %u\n", path, code));
}

void ini_trace_temp_error(std::u16string_view temp_path)
{
    trace_write(message_list(), format("cannot create temp file '%?'\n", temp_path));
}

void ini_trace_write_errors(std::u16string_view temp_path)
{
    trace_write(message_list(), format("error(s) writing to '%?'\n", temp_path));
}

void ini_trace_copy_error(std::u16string_view temp_path, std::u16string_view path)
{
    trace_write(message_list(), format("error while copying from temp '%?' to '%?'\n", temp_path, path));
}

void ini_trace_refused(std::u16string_view path, std::u16string_view section)
{
    // The section goes into the line only when it is itself clean: the
    // trace must not carry the line breaks it refused.
    trace_write(message_list(),
                format("ini '%?': refused a name, value or line that would not read back as written in [%?]\n", path,
                       ini_text_writable(section) ? section : std::u16string_view(u"?")));
}

}  // namespace cl
