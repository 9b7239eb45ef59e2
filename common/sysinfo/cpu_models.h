// cpu_models.h: the names of processor models by vendor and CPUID
// signature, as the system reports show them.
#pragma once

#include <cstdint>
#include <string>

namespace cl {

// The model's long name (else its short name) and its short name, for the
// Intel models of the table; "???" for any other processor.
std::string cpu_model_name(int32_t vendor_code, uint32_t signature);
std::string cpu_model_short_name(int32_t vendor_code, uint32_t signature);

}  // namespace cl
