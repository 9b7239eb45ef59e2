// machine_hash.h: the machine hash ("hash4" in the product key): a digest
// of the processor identification, the computer account's SID and the
// primary network card's address; and the processor texts of setup's log.
#pragma once

#include <cstdint>
#include <string>

#include "common/sysinfo/cpuid_info.h"

namespace setup {

struct machine_hash {
    bool wanted = false;     // the user lets usage statistics be sent
    std::u16string key_path; // "Software\Tumo\<product>" below HKLM
    std::u16string hash;     // empty or 16 lower-case hexadecimal digits
};

// The process's record: only the install thread changes it; the status
// report reads it.
machine_hash& process_machine_hash();

// Deletes the old value "hash" (and "hash4" when not wanted); when wanted,
// reads the stored hash or makes one.
void machine_hash_reset(machine_hash& record, bool wanted);
// The stored "hash4", or a new one computed and stored.
void machine_hash_get(machine_hash& record);
// "&hash4=<hash>", or empty without a hash.
std::u16string machine_hash_query_param(const machine_hash& record);
// The first eight bytes of the MD5 digest of the text's UTF-16LE bytes,
// read little-endian.
uint64_t machine_hash_of_text(std::u16string_view text);
// "<vendor>; <signature>; <brand>; <computer SID>; <card>; ", or empty when
// both the SID and the card are unknown.
std::u16string machine_id_text();
// The lowest hardware address among the Ethernet cards the registry lists
// under NetworkCards (else among its wireless ones), globally administered
// unicast addresses only; empty when none.
std::string primary_mac_text();

// Family and model as "%02x_%02xh"; the signature as "%06xh".
std::string cpu_signature_text(const cl::cpuid_info& record);
std::string cpu_id_text(const cl::cpuid_info& record);

}  // namespace setup
