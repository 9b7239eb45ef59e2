// cpuid_info.h: the processor's identification as the CPUID instruction
// reports it (leaf and register names as the processor manuals give them).
#pragma once

#include <cstdint>
#include <string>

namespace cl {

struct cpuid_info {
    uint32_t max_leaf = 0;          // leaf 0 EAX; 0: no identification
    char vendor[13] = {};           // leaf 0 EBX, EDX, ECX
    uint32_t leaf1[4] = {};         // EAX (signature), EBX, ECX, EDX
    uint32_t leaf7[4] = {};         // subleaf 0
    uint32_t max_extended_leaf = 0; // leaf 0x80000000 EAX
    char brand[49] = {};            // leaves 0x80000002-0x80000004
    uint32_t leaf80000001[4] = {};
    int32_t vendor_code = 0;        // 1 GenuineIntel, 2 AuthenticAMD, 0 other
    std::string brand_text;         // the brand with runs of blanks collapsed

    uint32_t signature() const { return leaf1[0]; }
    bool has_tsc() const { return (leaf1[3] & 0x10) != 0; }   // leaf 1 EDX bit 4
};

inline constexpr int32_t vendor_intel = 1;
inline constexpr int32_t vendor_amd = 2;

// Fills the record on the processor the thread runs on; returns it.
cpuid_info& cpuid_info_init(cpuid_info& record);
// Sets vendor code and brand text from the vendor and brand bytes.
void cpuid_info_finish(cpuid_info& record);
// The process's record, filled on first use.
const cpuid_info& cpuid_record();

// "%06xh" of the signature.
std::string cpu_signature_text(const cpuid_info& record);
// "%02x_%02xh" of family and model (both 0 without identification).
std::string cpu_family_model_text(const cpuid_info& record);

}  // namespace cl
