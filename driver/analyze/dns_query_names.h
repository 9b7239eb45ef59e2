// dns_query_names.h: the names that sent DNS queries asked for, counted by
// query type and name, and their "dns_names" listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The key of the count: the query type (two bytes, high byte first, so
// that the keys sort by type, then name), then the name.
std::string dns_query_key(uint16_t type, std::string_view name);
// "type,name,count" of every key in key order, separated by ","; the counts
// start again from nothing.
std::string dns_query_names_text();
