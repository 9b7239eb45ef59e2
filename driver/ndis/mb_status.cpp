// mb_status.cpp: the WWAN status decoder: the published layouts of the nine
// indications read field by field (little-endian, bounds-checked), and the
// name tables of data classes, band classes, provider states and states.
#include "driver/ndis/mb_status.h"

#include <array>
#include <cstring>
#include <string_view>

#include "common/text/int_text.h"

namespace {
// Every indication structure starts with the 4-byte NDIS object header; all
// but the ready information carry their status right behind it.
constexpr size_t header_size = 4;
constexpr size_t status_offset = 4;
// Header and status take 4 bytes each, so the body starts at 8. The caps, registration, packet,
// signal and radio offsets below count from here, while the ready offsets count from header_size
// because that structure has no status.
constexpr size_t body_with_status = 8;

// Wide-character field lengths of the WWAN structures.
constexpr size_t custom_data_class_len = 12;
constexpr size_t custom_band_class_len = 20;
constexpr size_t device_id_len = 18;
constexpr size_t manufacturer_len = 32;
constexpr size_t model_len = 32;
constexpr size_t firmware_len = 32;
constexpr size_t subscriber_id_len = 16;
constexpr size_t sim_icc_id_len = 21;
constexpr size_t telephone_number_len = 16;
constexpr size_t provider_id_len = 7;
constexpr size_t provider_name_len = 21;
constexpr size_t roaming_text_len = 64;

// Device capabilities, offsets inside its body.
namespace caps {
// A text field takes two bytes a unit, and the offsets must agree with the lengths above:
// custom_data_class at 20 holds 12 units, 24 bytes, so gsm_band sits at 44; firmware at 264 holds
// 32 units and ends at 328. With the 8 bytes in front, the whole structure needs 340 bytes.
constexpr size_t type = 0, cellular = 4, voice = 8, sim = 12, data_class = 16, custom_data_class = 20,
                 gsm_band = 44, cdma_band = 48, custom_band_class = 52, sms = 92, control = 96, device_id = 100,
                 manufacturer = 136, model = 200, firmware = 264, max_contexts = 328, size = 332;
}
// Ready information (no status field): the telephone-number list header
// closes it and the numbers follow it.
namespace ready {
// sim_icc_id ends at 40 + 2 * 21 = 82, where a single byte holds short_msg_size. Bytes 83 to 87
// are not read. Counted from the start of the buffer, the telephone numbers begin at 4 + 92 = 96.
constexpr size_t state = 0, emergency = 4, subscriber_id = 8, sim_icc_id = 40, short_msg_size = 82,
                 list_count = 88, size = 92;
}
// One provider record.
namespace provider {
// These offsets count from the start of a record. The id's 7 units end at 14 and state is at 16;
// the name ends at 62 and data_class is at 64. The two skipped bytes in each place keep the 32-bit
// fields on a multiple of 4. The size is also the stride between records of a list.
constexpr size_t id = 0, state = 16, name = 20, data_class = 64, size = 68;
}
// A provider list: the list header (element type, element count) after the
// status, the records behind it.
constexpr size_t list_count_offset = body_with_status + 4;
// The element type at 8 is not read, the count is at 12 and the first record starts at 16.
constexpr size_t list_records_offset = body_with_status + 8;
namespace registration {
// The two provider texts and the roaming text lie back to back without padding: 12 + 14 = 26, 26 +
// 42 = 68, 68 + 128 = 196.
constexpr size_t nw_error = 0, state = 4, mode = 8, provider_id = 12, provider_name = 26, roaming_text = 68,
                 size = 196;
}
namespace packet {
constexpr size_t nw_error = 0, state = 4, available = 8, current = 12, size = 16;
}
namespace signal {
constexpr size_t rssi = 0, error_rate = 4, interval = 8, threshold = 12, size = 16;
}
namespace radio {
constexpr size_t hardware = 0, software = 4, size = 8;
}

// Bit 31 has no row in the tables. In a data or band class it yields "Custom" and tells
// decode_device_caps to read the matching text field.
constexpr uint32_t custom_bit = 0x80000000;

// One table row. bit_names walks the rows in order, so their order is the order of the names in
// the text.
struct named_bit {
    uint32_t bit;
    const char16_t* name;
};

// 0x21 reads "GPRS, LTE". A bit without a row is still shown, in hexadecimal: 0x41 gives "GPRS,
// 40".
const named_bit data_class_table[] = {
    {0x1, u"GPRS"},
    {0x2, u"EDGE"},
    {0x4, u"UMTS"},
    {0x8, u"HSDPA"},
    {0x10, u"HSUPA"},
    {0x20, u"LTE"},
    {0x10000, u"CDMA2000"},
    {0x20000, u"CDMA2000 1x EVDO"},
    {0x40000, u"CDMA2000 1x EVDO Rev A"},
    {0x80000, u"CDMA2000 1x EVDV"},
    {0x100000, u"CDMA 3x"},
    {0x200000, u"CDMA2000 1x EVDO Rev B"},
    {0x400000, u"UMB"},
};
// Bit 0 has no row here, so it comes after the names as a number: 0x3 gives "UMTS2100, 1".
const named_bit gsm_band_table[] = {
    {0x2, u"UMTS2100"}, {0x4, u"UMTS1900"}, {0x8, u"UMTS1800"},  {0x10, u"AWS"},      {0x20, u"UMTS850"},
    {0x40, u"UMTS800"}, {0x80, u"UMTS2600"}, {0x100, u"UMTS900"}, {0x200, u"UMTS1700"},
};
// Two bits carry the same name, so 0x401 reads "800MHz, 800MHz"; the text cannot be turned back
// into flags.
const named_bit cdma_band_table[] = {
    {0x1, u"800MHz"},
    {0x2, u"1900MHz"},
    {0x4, u"TACS"},
    {0x8, u"JTACS"},
    {0x10, u"PCS"},
    {0x20, u"450MHz"},
    {0x40, u"2GHz"},
    {0x80, u"700MHz"},
    {0x100, u"1800MHz"},
    {0x200, u"900MHz"},
    {0x400, u"800MHz"},
    {0x800, u"400MHz PAMR"},
    {0x1000, u"800 MHz PAMR"},
    {0x2000, u"2.5GHz IMT2000 Ext"},
    {0x4000, u"PCS 1.9GHz"},
    {0x8000, u"AWS"},
    {0x10000, u"2.5GHz"},
    {0x20000, u"2.5 GHz Forward Link only"},
};
const named_bit provider_state_table[] = {
    {0x1, u"Home"}, {0x2, u"Forbidden"}, {0x4, u"Preferred"}, {0x8, u"Visible"}, {0x10, u"Registered"},
};

// In this and the next three tables the position is the value the indication carries, so a new
// name must go in at its own number; inserting one in the middle would rename those after it.
const char16_t* const ready_states[] = {u"Off",     u"Initialized",   u"SIM not inserted", u"Bad SIM",
                                        u"Failure", u"Not activated", u"Device locked"};
const char16_t* const register_states[] = {u"Unknown", u"Deregistered", u"Searching", u"Home",
                                           u"Roaming", u"Partner",      u"Denied"};
const char16_t* const register_modes[] = {u"Unknown", u"Automatic", u"Manual"};
const char16_t* const packet_service_states[] = {u"Unknown", u"Attaching", u"Attached", u"Detaching", u"Detached"};

// Builds the text in three passes: the table's names, then "Custom", then what is left in
// hexadecimal. n is deduced from the array, so a table can grow without a count being kept
// elsewhere.
template <size_t n>
std::u16string bit_names(uint32_t flags, const named_bit (&table)[n], const char16_t* zero, bool custom_shown)
{
    // Without this return a zero mask would leave the text empty, since no pass below finds a bit.
    if (flags == 0)
        return zero;
    std::u16string out;
    uint32_t named = 0;
    for (const named_bit& b : table) {
        if (!(flags & b.bit))
            continue;
        if (!out.empty())
            out += u", ";
        out += b.name;
        // Remembers which bits have been spelled out, so that the hexadecimal pass does not repeat
        // them.
        named |= b.bit;
    }
    if (custom_shown && (flags & custom_bit)) {
        if (!out.empty())
            out += u", ";
        out += u"Custom";
    }
    // Bit 31 is masked out even when custom_shown is false, so a provider state with that bit set
    // shows no trace of it.
    hex_bit_list(out, flags & ~named & ~custom_bit);
    return out;
}

template <size_t n>
std::u16string state_name(uint32_t value, const char16_t* const (&table)[n])
{
    // A value beyond the table is shown as its decimal number instead of indexing past the end:
    // ready state 6 is "Device locked", 7 is "7".
    return value < n ? std::u16string(table[value]) : cl::uint_to_wstring(value);
}

// The little-endian fields of one structure; every read is inside `size`,
// which the decoder checked against the structure before it reads.
struct reader {
    // Borrowed, not owned: the buffer has to outlive the reader.
    const uint8_t* base;
    size_t size;

    uint32_t u32(size_t at) const
    {
        uint32_t v = 0;
        // A field that does not fit entirely reads as 0, the same as a real zero, which is why
        // sizes are checked before decoding. The copy goes through memcpy because the buffer may
        // have any alignment.
        if (at + 4 <= size)
            std::memcpy(&v, base + at, 4);
        return v;
    }
    uint8_t u8(size_t at) const { return at < size ? base[at] : 0; }
    // A wide text field of `units` characters: up to its NUL, never past
    // the field.
    std::u16string text(size_t at, size_t units) const
    {
        std::u16string out;
        // Both bytes of a unit must lie inside the structure, so an odd trailing byte is dropped.
        // A field filled to its last unit needs no NUL.
        for (size_t i = 0; i < units && at + 2 * i + 2 <= size; ++i) {
            // Low byte first: 0x41, 0x00 gives u'A'.
            char16_t c = char16_t(base[at + 2 * i] | base[at + 2 * i + 1] << 8);
            if (c == 0)
                break;
            out.push_back(c);
        }
        return out;
    }
};

void put(mb_text_map& map, std::string key, std::u16string text)
{
    map.emplace(std::move(key), std::move(text));   // the first text of a key stays
}

void put_number(mb_text_map& map, std::string key, uint32_t value)
{
    put(map, std::move(key), cl::uint_to_wstring(value));
}

// Relies on the 340 bytes mb_status_decode has checked; in a shorter buffer the missing fields
// would show up as zeros and empty texts.
void decode_device_caps(const reader& r, mb_text_map& m)
{
    const size_t b = body_with_status;
    const uint32_t data_class = r.u32(b + caps::data_class);
    const uint32_t gsm = r.u32(b + caps::gsm_band);
    const uint32_t cdma = r.u32(b + caps::cdma_band);
    put(m, "Device Caps, Last Status", to_hex_wstring(r.u32(status_offset)));
    put_number(m, "Device Caps, Type", r.u32(b + caps::type));
    put_number(m, "Device Caps, Cellular Class", r.u32(b + caps::cellular));
    put_number(m, "Device Caps, Voice Class", r.u32(b + caps::voice));
    put_number(m, "Device Caps, SIM Class", r.u32(b + caps::sim));
    put(m, "Device Caps, Data Class", data_class_names(data_class));
    // Without bit 31 the key is left out altogether rather than written with an empty text.
    if (data_class & custom_bit)
        put(m, "Device Caps, Custom Data Class", r.text(b + caps::custom_data_class, custom_data_class_len));
    put(m, "Device Caps, GSM Band Class", gsm_band_names(gsm));
    put(m, "Device Caps, CDMA Band Class", cdma_band_names(cdma));
    // The GSM and CDMA masks share one custom text, so bit 31 in either of them brings it in.
    if ((gsm | cdma) & custom_bit)
        put(m, "Device Caps, Custom Band Class", r.text(b + caps::custom_band_class, custom_band_class_len));
    put_number(m, "Device Caps, SMS Caps", r.u32(b + caps::sms));
    put_number(m, "Device Caps, Control Caps", r.u32(b + caps::control));
    put(m, "Device Caps, Device ID", r.text(b + caps::device_id, device_id_len));
    put(m, "Device Caps, Manufacturer", r.text(b + caps::manufacturer, manufacturer_len));
    put(m, "Device Caps, Model", r.text(b + caps::model, model_len));
    put(m, "Device Caps, Firmware", r.text(b + caps::firmware, firmware_len));
    put_number(m, "Device Caps, Max Contexts", r.u32(b + caps::max_contexts));
}

void decode_ready_info(const reader& r, mb_text_map& m)
{
    // The body starts right behind the header here; using body_with_status would shift every field
    // by 4 bytes.
    const size_t b = header_size;
    put(m, "Device Caps, Ready State", state_name(r.u32(b + ready::state), ready_states));
    put_number(m, "Device Caps, Emergency Mode", r.u32(b + ready::emergency));
    put(m, "Device Caps, Subscriber ID", r.text(b + ready::subscriber_id, subscriber_id_len));
    put(m, "Device Caps, SIM ICC ID", r.text(b + ready::sim_icc_id, sim_icc_id_len));
    put_number(m, "Device Caps, CMDA Short Msg Size", r.u8(b + ready::short_msg_size));
    const uint32_t count = r.u32(b + ready::list_count);
    const size_t first = b + ready::size;
    const size_t each = telephone_number_len * 2;
    // The count comes from the buffer and is not trusted alone: a number is read if its 32 bytes
    // fit. With 160 bytes and a count of 5, (160 - 96) / 32 = 2 numbers are taken, under the
    // indexes 0 and 1.
    for (uint32_t i = 0; i < count && first + (size_t(i) + 1) * each <= r.size; ++i)
        put(m, "Device Caps, Phone Number " + uint_to_string(i), r.text(first + i * each, telephone_number_len));
}

// status_key comes ready-made from the caller and is written even for an empty list. The records
// get their keys from word and their position, so "Visible" and 0 lead to "Visible Providers0 ID".
void decode_provider_list(const reader& r, mb_text_map& m, const char* word, const char* status_key)
{
    put(m, status_key, to_hex_wstring(r.u32(status_offset)));
    const uint32_t count = r.u32(list_count_offset);
    // The fit test also upholds provider_to_map's need for 68 readable bytes, as that function is
    // given no length. With 152 bytes and a count of 3, two records are decoded.
    for (uint32_t i = 0; i < count && list_records_offset + (size_t(i) + 1) * provider::size <= r.size; ++i)
        provider_to_map(m, word, r.base + list_records_offset + i * provider::size, int32_t(i));
}

void decode_registration(const reader& r, mb_text_map& m)
{
    const size_t b = body_with_status;
    put(m, "Register State, Last Status", to_hex_wstring(r.u32(status_offset)));
    put_number(m, "Register State, Network Error", r.u32(b + registration::nw_error));
    put(m, "Register State, Register State", state_name(r.u32(b + registration::state), register_states));
    put(m, "Register State, Register Modee", state_name(r.u32(b + registration::mode), register_modes));
    put(m, "Register State, Provider ID", r.text(b + registration::provider_id, provider_id_len));
    put(m, "Register State, Provider Name", r.text(b + registration::provider_name, provider_name_len));
    put(m, "Register State, Roaming Text", r.text(b + registration::roaming_text, roaming_text_len));
}

void decode_packet_service(const reader& r, mb_text_map& m)
{
    const size_t b = body_with_status;
    put(m, "Packet Service, Last Status", to_hex_wstring(r.u32(status_offset)));
    put_number(m, "Packet Service, NW Error", r.u32(b + packet::nw_error));
    put(m, "Packet Service, State", state_name(r.u32(b + packet::state), packet_service_states));
    put(m, "Packet Service, Avail. Data Class", data_class_names(r.u32(b + packet::available)));
    put(m, "Packet Service, Current Data Class", data_class_names(r.u32(b + packet::current)));
}

// Takes the whole result, not just the map, because the error rate goes out twice: as text and as
// a number for the ports.
void decode_signal(const reader& r, mb_status_result& out)
{
    const size_t b = body_with_status;
    mb_text_map& m = out.texts;
    // Set even when the rate is 0, so that an optional holding 0 differs from an indication that
    // has no rate.
    out.error_rate = r.u32(b + signal::error_rate);
    put(m, "Signal, Last Status", to_hex_wstring(r.u32(status_offset)));
    put_number(m, "Signal, RSSI", r.u32(b + signal::rssi));
    put_number(m, "Signal, Error Rate", r.u32(b + signal::error_rate));
    put_number(m, "Signal, RSSI Interval", r.u32(b + signal::interval));
    put_number(m, "Signal, RSSI Threashold", r.u32(b + signal::threshold));
}

// The bytes an indication must hold before any of its fields is read.
size_t required_size(uint32_t code)
{
    switch (code) {
    case ndis_status_wwan_device_caps:
        return body_with_status + caps::size;
    case ndis_status_wwan_ready_info:
        // Covers the fixed part up to the list header; a device without telephone numbers passes
        // with exactly 96 bytes.
        return header_size + ready::size;
    case ndis_status_wwan_radio_state:
        return body_with_status + radio::size;
    case ndis_status_wwan_home_provider:
        return body_with_status + provider::size;
    case ndis_status_wwan_preferred_providers:
    case ndis_status_wwan_visible_providers:
        // Just the list header is demanded, so an empty list is accepted. The records are measured
        // one at a time in decode_provider_list.
        return list_records_offset;
    case ndis_status_wwan_register_state:
        return body_with_status + registration::size;
    case ndis_status_wwan_packet_service:
        return body_with_status + packet::size;
    case ndis_status_wwan_signal_state:
        return body_with_status + signal::size;
    default:
        // No known structure has size 0, so mb_status_decode takes it as the mark of an unknown
        // code.
        return 0;
    }
}
}  // namespace

bool mb_status_decode(uint32_t code, const void* buffer, size_t size, mb_status_result& out)
{
    const size_t need = required_size(code);
    // Checked before out is touched, so a refusal leaves it as it was. The test for 0 is needed
    // beside the size test: an unknown code needs 0 bytes, and no size is below that.
    if (!buffer || need == 0 || size < need)
        return false;
    // Given the full size rather than need, because list elements lie beyond the fixed part.
    const reader r{static_cast<const uint8_t*>(buffer), size};
    mb_text_map& m = out.texts;
    // No default is needed, as required_size has already turned other codes away. A code added
    // there needs a case here too, or the call would return true with no pairs.
    switch (code) {
    case ndis_status_wwan_device_caps:
        decode_device_caps(r, m);
        break;
    case ndis_status_wwan_ready_info:
        decode_ready_info(r, m);
        break;
    case ndis_status_wwan_radio_state:
        put(m, "Radio State, Last Status", to_hex_wstring(r.u32(status_offset)));
        put(m, "Radio State, HW Radio State", r.u32(body_with_status + radio::hardware) ? u"On" : u"Off");
        put(m, "Radio State, SW Radio State", r.u32(body_with_status + radio::software) ? u"On" : u"Off");
        break;
    case ndis_status_wwan_home_provider:
        put(m, "Home Provider, Last Status", to_hex_wstring(r.u32(status_offset)));
        // -1 leaves the index out of the keys: "Home Providers ID". The 76 bytes checked above
        // cover the record.
        provider_to_map(m, "Home", r.base + body_with_status, -1);
        break;
    case ndis_status_wwan_preferred_providers:
        decode_provider_list(r, m, "Preferred", "Preferred Providers0, Last Status");
        break;
    case ndis_status_wwan_visible_providers:
        decode_provider_list(r, m, "Visible", "Visible Providers0, Last Status");
        break;
    case ndis_status_wwan_register_state:
        decode_registration(r, m);
        break;
    case ndis_status_wwan_packet_service:
        decode_packet_service(r, m);
        break;
    case ndis_status_wwan_signal_state:
        decode_signal(r, out);
        break;
    }
    return true;
}

std::u16string data_class_names(uint32_t flags)
{
    // An empty data class reads "None", while the other three tables say "Unknown" for 0.
    return bit_names(flags, data_class_table, u"None", true);
}

std::u16string gsm_band_names(uint32_t flags)
{
    return bit_names(flags, gsm_band_table, u"Unknown", true);
}

std::u16string cdma_band_names(uint32_t flags)
{
    return bit_names(flags, cdma_band_table, u"Unknown", true);
}

std::u16string provider_state_names(uint32_t flags)
{
    return bit_names(flags, provider_state_table, u"Unknown", false);
}

void hex_bit_list(std::u16string& target, uint32_t flags)
{
    // Ends at bit 30. With bit 31 in the range the next shift would give 0, which stays below the
    // limit, and the loop would not end.
    for (uint32_t bit = 1; bit <= 0x40000000; bit <<= 1) {
        if (!(flags & bit))
            continue;
        if (!target.empty())
            target += u", ";
        target += to_hex_wstring(bit);
    }
}

void provider_to_map(mb_text_map& map, const char* word, const uint8_t* record, int32_t index)
{
    // The reader's size is taken on faith: record must point at 68 readable bytes, which both
    // callers have made sure of.
    const reader r{record, provider::size};
    std::string prefix = std::string(word) + " Providers";
    if (index != -1)
        prefix += uint_to_string(uint32_t(index));
    put(map, prefix + " ID", r.text(provider::id, provider_id_len));
    // The brackets are part of the text, so a record without a name gives "[]".
    put(map, prefix + " Name", u"[" + r.text(provider::name, provider_name_len) + u"]");
    put(map, prefix + " State", provider_state_names(r.u32(provider::state)));
    put(map, prefix + " Data Class", data_class_names(r.u32(provider::data_class)));
}

std::u16string to_hex_wstring(uint32_t value)
{
    // Eight digits are the most a 32-bit value needs, plus the NUL at which the returned string
    // stops.
    std::array<char16_t, 9> digits{};
    to_hex_digits(value, digits.data(), digits.size());
    return digits.data();
}

size_t to_hex_digits(uint32_t value, char16_t* buffer, size_t length)
{
    // Starts at 1 so that 0 still gets a digit. For 0x1f the loop runs once and n becomes 2.
    size_t n = 1;
    for (uint32_t v = value >> 4; v; v >>= 4)
        ++n;
    // Room for the NUL is part of the test, and nothing is written when it fails: 0x1f needs a
    // length of 3.
    if (!buffer || length < n + 1)
        return 0;
    // Fills from the last digit backwards, since the low four bits come off first: 0x1f puts 'f'
    // at 1, then '1' at 0.
    for (size_t i = n; i-- > 0; value >>= 4)
        buffer[i] = u"0123456789abcdef"[value & 0xf];
    buffer[n] = 0;
    return n;
}

std::string uint_to_string(uint32_t value)
{
    return std::to_string(value);
}
