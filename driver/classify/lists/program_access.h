// program_access.h: what the connection analysis asks of the program table:
// the owner of a connection's local endpoint, a program's name, and a new
// snapshot from user mode when an owner is not found.
#pragma once

#include <cstdint>
#include <string>

struct xcb_base;

// Owner of the connection's local endpoint: program and pid from the table
// when found (and the seen flag set), else program 0 and pid -3.
void con_program_update(xcb_base& con);
// The program table's deliveries so far: a lookup that found no owner gives
// the same answer until this number moves.
uint32_t program_table_version();
// The name of a program id; "unknown" for ids the table does not hold.
std::u16string analysis_program_name(uint32_t id);
// Counts one owner request and signals user mode to send the connection
// owners again.
void owner_request_signal();
uint64_t owner_requests();
// A TCP connection of this machine was established: counted (driver-wide,
// "TCP query events" of "tvstat"), and user mode is signalled to send the
// connection owners again, which now list it.
void established_local_signal();
uint64_t established_local_count();
