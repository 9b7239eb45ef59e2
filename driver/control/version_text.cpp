// version_text.cpp: version and connection texts through the format engine.
#include "driver/control/version_text.h"

#include "common/format/format.h"

std::string version_to_string(uint32_t version)
{
    return cl::format("%?.%02?.%?", version / 10'000'000u, version / 100'000u % 100u, version % 100'000u);
}

std::string connection_to_string(const connection_endpoint_pair& key)
{
    return cl::format("%?:%? to %?:%?", key.first_address, key.first_port, key.second_address, key.second_port);
}
