// mb_status.h: the decoder of mobile-broadband (WWAN) status indications:
// the nine indications it knows turned into readable key/text pairs for the
// adapter's information map 1, and the name tables of their flags and states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// Status codes of the WWAN indications.
inline constexpr uint32_t ndis_status_wwan_device_caps = 0x40041000;
inline constexpr uint32_t ndis_status_wwan_ready_info = 0x40041001;
inline constexpr uint32_t ndis_status_wwan_radio_state = 0x40041002;
inline constexpr uint32_t ndis_status_wwan_home_provider = 0x40041005;
inline constexpr uint32_t ndis_status_wwan_preferred_providers = 0x40041006;
inline constexpr uint32_t ndis_status_wwan_visible_providers = 0x40041007;
inline constexpr uint32_t ndis_status_wwan_register_state = 0x40041008;
inline constexpr uint32_t ndis_status_wwan_packet_service = 0x40041009;
inline constexpr uint32_t ndis_status_wwan_signal_state = 0x4004100A;

// Key to text, built fresh for each indication; a key inserted twice keeps
// its first text.
using mb_text_map = std::map<std::string, std::u16string>;

// What one indication says: its pairs and, for a signal state, the error
// rate that every port of the adapter takes.
struct mb_status_result {
    mb_text_map texts;
    std::optional<uint32_t> error_rate;
};

// Decodes one indication. False (and nothing filled) when the buffer is
// absent, the code is none of the nine, or the buffer is too short for the
// structure the code announces; list elements that do not fit the buffer
// are not read.
bool mb_status_decode(uint32_t code, const void* buffer, size_t size, mb_status_result& out);

// Names of the set bits in increasing bit order, separated by ", "; then
// "Custom" for bit 31 (data and band classes only), then the hexadecimal
// value of every other set bit 0 to 30. 0 gives the table's row 0.
std::u16string data_class_names(uint32_t flags);
std::u16string gsm_band_names(uint32_t flags);
std::u16string cdma_band_names(uint32_t flags);
std::u16string provider_state_names(uint32_t flags);
// Appends the hexadecimal value of every set bit 0 to 30, each led by ", "
// when the target is not empty.
void hex_bit_list(std::u16string& target, uint32_t flags);
// The four keys of one provider record (68 bytes at `provider`) under
// "<word> Providers" and the index (none for -1).
void provider_to_map(mb_text_map& map, const char* word, const uint8_t* provider, int32_t index);

// Lower-case hexadecimal without prefix or leading zeros ("0" for 0).
std::u16string to_hex_wstring(uint32_t value);
// Writes the digits and a NUL into buffer (length in units); the number of
// digits, or 0 when they and the NUL do not fit.
size_t to_hex_digits(uint32_t value, char16_t* buffer, size_t length);
std::string uint_to_string(uint32_t value);

// The status callback's entry for an adapter marked as mobile broadband:
// nothing happens for an indication the decoder refuses; otherwise a
// signal state first gives every port of the adapter its error rate, then
// the pairs are merged into the adapter's information map 1 under the
// adapter's lock (a key already there takes the new text).
class ndis_connection;
void handle_mb_status(ndis_connection* adapter, uint32_t code, const void* buffer, uint32_t size);
