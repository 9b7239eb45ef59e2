// system_facts.h: the smaller facts of the system description: the CPU speed
// figure and clock, the product's install and program-data directories, the
// usage-field escaping, status texts and the build time stamp of an image.
#pragma once

#include <cstdint>
#include <string>

namespace cl {

// The benchmark's unit of work: a sieve of Eratosthenes up to limit.
void prime_sieve(uint32_t limit);
// Measures the CPU speed figure (unit "tuops"), keeps it and returns it.
uint32_t cpu_speed_benchmark();
uint32_t cpu_speed_figure();
// "~MHz" of the first processor; 0 when missing.
uint32_t cpu_mhz_from_registry();

// A text for a usage field: blank as '+', the listed punctuation, controls
// and bytes from 0x7F up as '$' and two lower-case hex digits.
std::string url_form_encode(const std::string& text);

// "Software\Tumo\" and the sub-key.
std::u16string& brand_reg_path(std::u16string& out, const std::u16string& sub_key);
// "install_dir" of the product key, ending in a backslash; false when the key
// or the value is missing or empty.
bool get_install_dir(const std::u16string& program_key, std::u16string& out);
// "program_data_dir" of the product key, ending in a backslash; empty when
// missing.
std::u16string& read_program_data_dir(std::u16string& out, const std::u16string& program_key);

// "Error 0x%08x\n", led by the prefix and ": " when one is given.
std::u16string& nt_status_text(std::u16string& out, uint32_t status, const std::u16string& prefix);
// A sentence saying what a status of a failed file access means (the
// driver's NT status or the programs' error number), or null when it is not
// one of those.
const char16_t* nt_status_description(uint32_t status);

// The NT headers of an image in memory (MZ and PE signatures checked); null
// otherwise. size bounds the reads (the image's mapped length).
const uint8_t* pe_nt_headers(const uint8_t* base, size_t size);
// The link time stamp of the image's file header; 0 without a valid image.
uint32_t image_timestamp(const uint8_t* base, size_t size);

}  // namespace cl
