// adapter_info_text.h: the "adapter_info" listing: every adapter's key/text
// map, the ports that run over it and, on mobile-broadband adapters, the
// WWAN map, as JSON or as indented text.
#pragma once

#include <string>

namespace cl {
class jformat;
class tracer;
}
class ndis_connection;
struct stat_info;

// All adapters in attachment order; with json a JSON array, else each
// adapter after "Adapter <n>\n". With inuse, idle adapters without ports
// (all-zero MAC, Wi-Fi Direct virtual adapter) are left out.
void adapter_info_text(cl::tracer* out, bool json, bool inuse);
// One adapter's object; empty when inuse leaves it out.
std::string one_dump_adapter_info(ndis_connection* adapter, bool json, bool inuse);
// One port's object of an adapter's "Connections" list; sets written.
void adapter_info_json(cl::jformat& j, bool& written, const stat_info& record);
