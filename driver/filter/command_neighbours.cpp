// command_neighbours.cpp: the stand-ins of the command road; each records
// its call and knows no command word.
#include "driver/filter/command_neighbours.h"

#include "driver/filter/command_text.h"

namespace {
void note(std::string text)
{
    command_neighbour_log().push_back(std::move(text));
}

std::string narrow(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}
}  // namespace

std::vector<std::string>& command_neighbour_log()
{
    static std::vector<std::string> log;
    return log;
}

client_table port_table;

bool standin_layer::command(const char16_t*, cl::tracer*)
{
    return passed_on;
}

ndis_client* client_find_by_port(int64_t number)
{
    ndis_client* first = nullptr;
    for (ndis_client* port : port_table.ports) {
        if (!port->is_port_open || !port->chain)
            continue;
        if (number >= 0 && port->chain->number == number)
            return port;
        if (!first)
            first = port;
    }
    return first;
}

void client_release(ndis_client* port)
{
    port->refs.fetch_sub(1);
}

int32_t client_next_active_port(uint32_t)
{
    return -1;
}

bool port_commands(port_chain&, const char16_t*, cl::tracer*) { return passed_on; }
bool client_commands(const char16_t*, cl::tracer*) { return passed_on; }

void dump_command(global_settings&, cl::tracer*, const char16_t* cursor)
{
    note("dump_command" + narrow(cursor));
}

void prognames_print(cl::tracer*) { note("prognames_print"); }
void tvstat_print(cl::tracer*) { note("tvstat_print"); }
void foreground_pid_set(int32_t pid) { note("foreground_pid_set " + std::to_string(pid)); }
void l7_protocols_print(cl::tracer*) { note("l7_protocols_print"); }

void rtt_tab_command(rtt_tab&, const char16_t* cursor, cl::tracer*, cl::cached_ini*, std::u16string_view section,
                     std::u16string_view name)
{
    note("rtt_tab_command " + narrow(name) + " [" + narrow(section) + "]" + narrow(cursor));
}

void rtt_tab_load(rtt_tab&, cl::cached_ini*, std::u16string_view section, std::u16string_view name)
{
    note("rtt_tab_load " + narrow(name) + " [" + narrow(section) + "]");
}

void sizeof_command(cl::tracer*) { note("sizeof_command"); }

int32_t hello_reply(uint8_t*, int32_t)
{
    return -3;
}

int32_t connection_table_reply(uint8_t*, int32_t, ts_analyze*, uint32_t, uint32_t, bool, uint32_t, int32_t)
{
    return -3;
}
