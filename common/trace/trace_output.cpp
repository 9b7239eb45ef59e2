// trace_output.cpp: the file side of a file trace. Until the file layer is
// in the tree no file opens, so a file trace keeps its text in memory.
#include "common/trace/trace_output.h"

namespace cl {

bool trace_output::open(const std::u16string&, uint32_t) { return false; }
bool trace_output::open_existing(const std::u16string&) { return false; }
bool trace_output::is_open() const { return false; }
void trace_output::seek_end() {}
int64_t trace_output::write(const char*, int64_t) { return -1; }
uint64_t trace_output::size() { return 0; }
void trace_output::close() {}
void trace_output::remove(const std::u16string&) {}
bool trace_output::rename(const std::u16string&, const std::u16string&) { return false; }

}  // namespace cl
