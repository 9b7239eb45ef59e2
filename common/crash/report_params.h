// report_params.h: the named values a program reports to the maker's web
// service (product, version, system, country, language, client hash, and
// the values of a crash), kept escaped so that they join into a query.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cl {

// The process's report parameters: key to URL-escaped UTF-8 value. Writers
// and readers go through report_param_set and report_params_query, which
// serialise their access; the map itself is for tests on one thread.
std::map<std::string, std::string>& report_params();

// Stores the value (UTF-8, URL-escaped) under the key, replacing an older
// one; an empty key is ignored, an empty value is stored.
void report_param_set(std::string_view key, std::u16string_view value);

// "prod", "ver", "osver", "arch", "geoid", "lang" and, when the product key
// holds one, "hash4".
void report_params_init(std::u16string_view registry_name, std::u16string_view product,
                        std::u16string_view version);

// "key=value" for every entry in key order, joined by "&"; empty for none.
std::u16string report_params_query();

struct client_hash {
    std::u16string key_path;   // "Software\Tumo\" + the product's registry name
    std::u16string hash;
};

// Reads the string value "hash4" of the key below HKEY_LOCAL_MACHINE into
// `hash` (emptied first); true when a non-empty hash was read.
bool read_client_hash(client_hash& record);

}  // namespace cl
