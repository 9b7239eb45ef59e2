// lined_trace.cpp: line collection of the lined sinks and the debugger-output
// sink.
#include "common/trace/lined_trace.h"

#include <algorithm>
#include <cstring>

namespace cl {

lined_trace::lined_trace(std::string_view prefix) { set_prefix(prefix); }

void lined_trace::set_prefix(std::string_view prefix)
{
    mutex_auto guard(&lock);
    size_t n = std::min<size_t>(prefix.size(), prefix_capacity);
    start = line - n;
    if (n)
        std::memcpy(start, prefix.data(), n);
}

// Sends the first count characters of the line buffer, behind the prefix,
// and moves the rest of the buffer to its start.
void lined_trace::emit(uint32_t count)
{
    char kept = line[count];
    line[count] = 0;
    output_line(std::string_view(start, size_t(line + count - start)));
    line[count] = kept;
}

void lined_trace::write(std::string_view text, bool)
{
    mutex_auto guard(&lock);
    while (!text.empty()) {
        uint32_t n = uint32_t(std::min<size_t>(text.size(), line_capacity - pos));
        std::memcpy(line + pos, text.data(), n);
        pos += n;
        line[pos] = 0;
        text.remove_prefix(n);

        while (pos > 0) {
            char* lf = static_cast<char*>(std::memchr(line, '\n', pos));
            if (!lf)
                break;
            uint32_t i = uint32_t(lf - line);
            uint32_t used = i + 1;
            uint32_t out = i + 1;
            if (i > 0 && line[i - 1] == '\r') {   // CR LF becomes one line feed
                line[i - 1] = '\n';
                out = i;
            }
            emit(out);
            std::memmove(line, line + used, pos - used);
            pos -= used;
            line[pos] = 0;
        }

        if (pos == line_capacity) {
            line[pos] = '\n';
            emit(pos + 1);
            pos = 0;
            line[0] = 0;
            // A line break right at the cut must not give an empty line.
            if (!text.empty() && text.front() == '\r')
                text.remove_prefix(1);
            if (!text.empty() && text.front() == '\n')
                text.remove_prefix(1);
        }
    }
}

void lined_trace::flush(bool)
{
    mutex_auto guard(&lock);
    if (pos == 0)
        return;
    emit(pos);
    pos = 0;
    line[0] = 0;
}

debug_trace::~debug_trace() { lined_trace::flush(false); }

void debug_trace::output_line(std::string_view text) { dbg_print(text, 0); }

}  // namespace cl
