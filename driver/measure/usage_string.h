// usage_string.h: the usage report text of a port ("url_param" and
// "usage_string").
#pragma once

#include <string>

class stat_keeper;

// Replaces out with the text: "kez=" and the pairs, with long_form the
// "cnt=" prefix, the version text and "bscount" in front; ends in "\n".
std::string& usage_string(stat_keeper& keeper, std::string& out, bool long_form);
