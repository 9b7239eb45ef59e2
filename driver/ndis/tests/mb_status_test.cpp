// mb_status_test.cpp: the WWAN status decoder: its name tables, the keys and
// texts of each of the nine indications built byte by byte, buffers that
// are absent, short or announce more list elements than they hold, and the
// indications of a simulated mobile-broadband adapter through the filter.
#include "driver/ndis/mb_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/tests/ndis_fixture.h"

namespace {
// Lets the expected texts be plain char literals. A unit of 128 or more becomes '?', so it fails
// the comparison instead of being cut to its low byte: 0x0141 would otherwise pass as 'A' (0x41).
std::string narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 128 ? char(c) : '?';
    return out;
}

// An indication buffer written field by field at the published offsets.
struct indication {
    std::vector<uint8_t> bytes;

    // The buffer starts zeroed, so a field a test leaves out reads as 0 and a text shorter than
    // its field is already terminated. The header takes four bytes, so size must be at least 4.
    explicit indication(size_t size) : bytes(size, 0)
    {
        bytes[0] = 0x80;   // NDIS object header: the default object type
        bytes[1] = 1;
        // The size goes in low byte first: 340 is 0x154, so byte 2 holds 0x54 and byte 3 holds
        // 0x01.
        bytes[2] = uint8_t(size);
        bytes[3] = uint8_t(size >> 8);
    }
    // Offsets are in bytes from the start of the buffer. Nothing checks them: at + 4 must not
    // exceed the size given to the constructor. The returned reference lets a test chain its
    // fields.
    indication& u32(size_t at, uint32_t v)
    {
        std::memcpy(bytes.data() + at, &v, 4);
        return *this;
    }
    // Copies the characters without a NUL. The end of the text comes from the zeroed buffer, so
    // writing a shorter text over a longer one would leave the tail of the old one, and a text
    // that fills its field has no end mark at all.
    indication& text(size_t at, std::u16string_view t)
    {
        std::memcpy(bytes.data() + at, t.data(), t.size() * 2);
        return *this;
    }
    // One provider record of 68 bytes, relative to at: the ID has 16 bytes before the state, the
    // name 44 bytes before the data class. Records in a list therefore start 68 bytes apart.
    indication& provider(size_t at, std::u16string_view id, uint32_t state, std::u16string_view name,
                         uint32_t data_class)
    {
        return text(at, id).u32(at + 16, state).text(at + 20, name).u32(at + 64, data_class);
    }
};

// For buffers that must decode; cases that must fail call mb_status_decode directly. Each call
// starts from a fresh result, so no key carries over from an earlier indication, and rate is
// overwritten even when the indication has no error rate.
std::map<std::string, std::string> decode(uint32_t code, const indication& in, std::optional<uint32_t>* rate = nullptr)
{
    mb_status_result r;
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
    // that returns one. After a failure the map is built from whatever the result holds.
    EXPECT_TRUE(mb_status_decode(code, in.bytes.data(), in.bytes.size(), r)) << std::hex << code;
    if (rate)
        *rate = r.error_rate;
    std::map<std::string, std::string> out;
    for (const auto& [key, text] : r.texts)
        out[key] = narrow(text);
    return out;
}
}  // namespace

TEST(mb_status_names, flag_lists_and_their_edges)
{
    struct row {
        std::u16string (*names)(uint32_t);
        uint32_t flags;
        const char* text;
    };
    // Named bits come first and the unnamed remainder follows in hex, whatever the bit order: 0x2
    // | 0x40 | 0x80000000 gives "EDGE, Custom, 40", with bit 31 ahead of bit 6. Two bits with the
    // same name are both listed, as CDMA bits 0 and 10 show. The text for zero depends on the
    // table, and it is used only for a value of exactly 0: a provider state with just bit 31 set
    // gives an empty text, not "Unknown".
    const row rows[] = {
        {data_class_names, 0, "None"},
        {data_class_names, 0x4 | 0x80000000, "UMTS, Custom"},
        {data_class_names, 0x1 | 0x20 | 0x400000, "GPRS, LTE, UMB"},
        {data_class_names, 0x40 | 0x1000, "40, 1000"},                  // unnamed bits in hex
        {data_class_names, 0x2 | 0x40 | 0x80000000, "EDGE, Custom, 40"},
        {data_class_names, 0x80000000, "Custom"},
        {gsm_band_names, 0, "Unknown"},
        {gsm_band_names, 0x1 | 0x4, "UMTS1900, 1"},                     // bit 0 has no name
        {gsm_band_names, 0x200 | 0x80000000, "UMTS1700, Custom"},
        {cdma_band_names, 0, "Unknown"},
        {cdma_band_names, 1u << 18, "40000"},
        {cdma_band_names, 0x1 | 0x400, "800MHz, 800MHz"},
        {cdma_band_names, 0x20000 | 0x40000000, "2.5 GHz Forward Link only, 40000000"},
        {provider_state_names, 0, "Unknown"},
        {provider_state_names, 0x1 | 0x8, "Home, Visible"},
        {provider_state_names, 0x10 | 0x80000000, "Registered"},        // bit 31 is not shown
        {provider_state_names, 0x80000000, ""},
        {provider_state_names, 0x20, "20"},
    };
    for (const row& r : rows)
        EXPECT_EQ(narrow(r.names(r.flags)), r.text) << std::hex << r.flags;

    // A list that is not empty at the start shows that hex_bit_list appends and puts the separator
    // before its first item.
    std::u16string list = u"x";
    hex_bit_list(list, 0xffffffff);
    // The first 12 characters are "x" and the three lowest bits, each item followed by a comma and
    // a space. The check below takes the last 10, the separator and the eight digits of bit 30.
    EXPECT_EQ(narrow(list).substr(0, 12), "x, 1, 2, 4, ");
    EXPECT_EQ(narrow(list).substr(narrow(list).size() - 10), ", 40000000");   // never bit 31
}

TEST(mb_status_names, number_texts)
{
    // Zero still gives one digit. The hex texts are lower case, with no prefix and no padding.
    EXPECT_EQ(narrow(to_hex_wstring(0)), "0");
    EXPECT_EQ(narrow(to_hex_wstring(0xC00000BB)), "c00000bb");
    EXPECT_EQ(narrow(to_hex_wstring(0x40041000)), "40041000");
    // The capacity counts the NUL. A buffer that is too small makes the function return 0, while
    // success returns the digits without the NUL, so 4 for 0x1234 in five units.
    char16_t small[4];
    EXPECT_EQ(to_hex_digits(0x1234, small, 4), 0u);   // four digits and the NUL need five
    char16_t enough[5];
    EXPECT_EQ(to_hex_digits(0x1234, enough, 5), 4u);
    EXPECT_EQ(narrow(enough), "1234");
    // The largest 32-bit value shows that the number is treated as unsigned; a signed conversion
    // would give "-1".
    EXPECT_EQ(uint_to_string(4294967295u), "4294967295");
}

// The map comparison is exact, so a key too many fails as surely as a missing one. That is how the
// first half shows that the custom band text, though present in the buffer, brings no key while
// bit 31 is clear in both band classes.
TEST(mb_status, device_caps_with_custom_classes)
{
    // 340 bytes is the full structure: its last field, the maximum of contexts, is the four bytes
    // at 336.
    indication in(340);
    in.u32(4, 0xC0000001).u32(8, 1).u32(12, 2).u32(16, 3).u32(20, 4);
    in.u32(24, 0x4 | 0x80000000).text(28, u"MyData");
    in.u32(52, 0x5).u32(56, 0).text(60, u"MyBand");
    in.u32(100, 7).u32(104, 8);
    // 18 characters take 36 bytes, from 108 up to 144, where the manufacturer begins. A decoder
    // that looked only for a NUL would read on and return "123456789012345678Maker".
    in.text(108, u"123456789012345678");   // all 18 characters, no NUL
    in.text(144, u"Maker").text(208, u"Model X").text(272, u"1.0.2").u32(336, 9);
    const std::map<std::string, std::string> want = {
        {"Device Caps, Last Status", "c0000001"},
        {"Device Caps, Type", "1"},
        {"Device Caps, Cellular Class", "2"},
        {"Device Caps, Voice Class", "3"},
        {"Device Caps, SIM Class", "4"},
        {"Device Caps, Data Class", "UMTS, Custom"},
        {"Device Caps, Custom Data Class", "MyData"},
        {"Device Caps, GSM Band Class", "UMTS1900, 1"},
        {"Device Caps, CDMA Band Class", "Unknown"},
        {"Device Caps, SMS Caps", "7"},
        {"Device Caps, Control Caps", "8"},
        {"Device Caps, Device ID", "123456789012345678"},   // ends with its field, not in Manufacturer
        {"Device Caps, Manufacturer", "Maker"},
        {"Device Caps, Model", "Model X"},
        {"Device Caps, Firmware", "1.0.2"},
        {"Device Caps, Max Contexts", "9"},
    };
    EXPECT_EQ(decode(ndis_status_wwan_device_caps, in), want);

    // Bit 31 of a band class brings the custom band class key.
    in.u32(24, 0x4).u32(56, 0x80000000);
    // The texts "MyData" and "MyBand" are still in the buffer; only the flags changed. Data class
    // 0x4 has lost bit 31, so its custom key goes, while bit 31 in the CDMA class alone is enough
    // for the custom band key, the GSM class still being 0x5.
    std::map<std::string, std::string> got = decode(ndis_status_wwan_device_caps, in);
    // Uses count, because operator[] would insert the key it looks for.
    EXPECT_EQ(got.count("Device Caps, Custom Data Class"), 0u);
    EXPECT_EQ(got["Device Caps, Custom Band Class"], "MyBand");
    EXPECT_EQ(got["Device Caps, CDMA Band Class"], "Custom");
}

TEST(mb_status, ready_info_with_phone_numbers)
{
    // 96 fixed bytes, then room for three phone numbers of 32 bytes, 16 characters each. The first
    // count announces only two of them.
    indication in(96 + 3 * 32);
    in.u32(4, 7).u32(8, 1).text(12, u"262011234567890").text(44, u"8949");
    // A single byte is enough for 160; the bytes after it stay zero.
    in.bytes[86] = 160;
    in.u32(88, 0).u32(92, 2);   // list header: two numbers follow
    in.text(96, u"+491701234567").text(128, u"0301234567");
    const std::map<std::string, std::string> want = {
        {"Device Caps, Ready State", "7"},   // beyond the table: the number
        {"Device Caps, Emergency Mode", "1"},
        {"Device Caps, Subscriber ID", "262011234567890"},
        {"Device Caps, SIM ICC ID", "8949"},
        {"Device Caps, CMDA Short Msg Size", "160"},
        {"Device Caps, Phone Number 0", "+491701234567"},
        {"Device Caps, Phone Number 1", "0301234567"},
    };
    // The third slot exists in the buffer but was not announced, so it must bring no key.
    EXPECT_EQ(decode(ndis_status_wwan_ready_info, in), want);

    // The buffer bounds the list: (192 - 96) / 32 = 3 entries, so the numbers 0 to 2 appear and 3
    // does not. The third slot is all zero and still gets its key, with an empty text.
    in.u32(4, 2).u32(92, 1000000);   // more numbers announced than the buffer holds
    std::map<std::string, std::string> got = decode(ndis_status_wwan_ready_info, in);
    EXPECT_EQ(got["Device Caps, Ready State"], "SIM not inserted");
    EXPECT_EQ(got.count("Device Caps, Phone Number 2"), 1u);
    EXPECT_EQ(got.count("Device Caps, Phone Number 3"), 0u);
}

TEST(mb_status, radio_providers_registration_packets_and_signal)
{
    indication radio(16);
    // The hardware state 5 reads as "On": a value other than 1 counts as on too. The status at
    // offset 4 is left at zero and still gets a key.
    radio.u32(8, 5).u32(12, 0);
    EXPECT_EQ(decode(ndis_status_wwan_radio_state, radio),
              (std::map<std::string, std::string>{{"Radio State, Last Status", "0"},
                                                  {"Radio State, HW Radio State", "On"},
                                                  {"Radio State, SW Radio State", "Off"}}));

    // Eight bytes of header and status, then one provider record. The home provider has no list
    // header, so its keys carry no index.
    indication home(76);
    home.u32(4, 0).provider(8, u"26201", 0x1 | 0x8, u"Telekom", 0x20);
    EXPECT_EQ(decode(ndis_status_wwan_home_provider, home),
              (std::map<std::string, std::string>{{"Home Provider, Last Status", "0"},
                                                  {"Home Providers ID", "26201"},
                                                  {"Home Providers Name", "[Telekom]"},
                                                  {"Home Providers State", "Home, Visible"},
                                                  {"Home Providers Data Class", "LTE"}}));

    // A list of providers has 16 bytes before the first record: the status at 4, the count at 12.
    // The second record starts at 16 + 68 = 84.
    indication preferred(16 + 2 * 68);
    preferred.u32(4, 0x4).u32(12, 2);
    preferred.provider(16, u"26202", 0x4, u"Vodafone", 0x4).provider(84, u"26203", 0, u"O2", 0);
    // The status belongs to the whole indication, so it is written once, under the index of the
    // first provider; provider 1 has no such key.
    const std::map<std::string, std::string> want = {
        {"Preferred Providers0, Last Status", "4"},
        {"Preferred Providers0 ID", "26202"},
        {"Preferred Providers0 Name", "[Vodafone]"},
        {"Preferred Providers0 State", "Preferred"},
        {"Preferred Providers0 Data Class", "UMTS"},
        {"Preferred Providers1 ID", "26203"},
        {"Preferred Providers1 Name", "[O2]"},
        {"Preferred Providers1 State", "Unknown"},
        {"Preferred Providers1 Data Class", "None"},
    };
    EXPECT_EQ(decode(ndis_status_wwan_preferred_providers, preferred), want);
    // (152 - 16) / 68 = 2 records fit, so the huge count must give the same map as the true one.
    preferred.u32(12, 0xffffffff);   // the count is bounded by the buffer
    EXPECT_EQ(decode(ndis_status_wwan_preferred_providers, preferred), want);

    indication visible(16 + 68);
    visible.u32(12, 1).provider(16, u"26201", 0x10, u"T", 0x1);
    std::map<std::string, std::string> v = decode(ndis_status_wwan_visible_providers, visible);
    // Five keys: the status, and the ID, name, state and data class of the one provider.
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v["Visible Providers0, Last Status"], "0");
    EXPECT_EQ(v["Visible Providers0 State"], "Registered");

    indication reg(204);
    // The state 4 is given by name, the mode 3 by number. Provider name and roaming text start at
    // 34 and 76, and each ends at the zeros after it.
    reg.u32(4, 0).u32(8, 33).u32(12, 4).u32(16, 3).text(20, u"26201").text(34, u"Telekom.de").text(76, u"Roaming");
    EXPECT_EQ(decode(ndis_status_wwan_register_state, reg),
              (std::map<std::string, std::string>{{"Register State, Last Status", "0"},
                                                  {"Register State, Network Error", "33"},
                                                  {"Register State, Register State", "Roaming"},
                                                  {"Register State, Register Modee", "3"},
                                                  {"Register State, Provider ID", "26201"},
                                                  {"Register State, Provider Name", "Telekom.de"},
                                                  {"Register State, Roaming Text", "Roaming"}}));

    indication packets(24);
    // The two class fields take the same flag lists as the device caps: 0x4 | 0x8 is "UMTS,
    // HSDPA".
    packets.u32(8, 0).u32(12, 2).u32(16, 0x4 | 0x8).u32(20, 0x8);
    EXPECT_EQ(decode(ndis_status_wwan_packet_service, packets),
              (std::map<std::string, std::string>{{"Packet Service, Last Status", "0"},
                                                  {"Packet Service, NW Error", "0"},
                                                  {"Packet Service, State", "Attached"},
                                                  {"Packet Service, Avail. Data Class", "UMTS, HSDPA"},
                                                  {"Packet Service, Current Data Class", "HSDPA"}}));

    indication sig(24);
    sig.u32(8, 17).u32(12, 3).u32(16, 5).u32(20, 2);
    std::optional<uint32_t> rate;
    EXPECT_EQ(decode(ndis_status_wwan_signal_state, sig, &rate),
              (std::map<std::string, std::string>{{"Signal, Last Status", "0"},
                                                  {"Signal, RSSI", "17"},
                                                  {"Signal, Error Rate", "3"},
                                                  {"Signal, RSSI Interval", "5"},
                                                  {"Signal, RSSI Threashold", "2"}}));
    // The error rate comes back twice, as a text in the map and as a number beside it.
    EXPECT_EQ(rate, 3u);
    // The comma expression runs decode for its effect on rate and then compares rate. The radio
    // state carries no error rate, so the 3 of the line before must be gone.
    EXPECT_EQ((decode(ndis_status_wwan_radio_state, radio, &rate), rate), std::nullopt);
}

TEST(mb_status, absent_unknown_and_short_buffers_change_nothing)
{
    const uint32_t codes[] = {ndis_status_wwan_device_caps,        ndis_status_wwan_ready_info,
                              ndis_status_wwan_radio_state,        ndis_status_wwan_home_provider,
                              ndis_status_wwan_preferred_providers, ndis_status_wwan_visible_providers,
                              ndis_status_wwan_register_state,     ndis_status_wwan_packet_service,
                              ndis_status_wwan_signal_state};
    // The smallest size accepted for the code at the same index in codes, so the two arrays must
    // keep the same order. For the ready info and the two provider lists it covers the part before
    // the first element.
    const size_t sizes[] = {340, 96, 16, 76, 16, 16, 204, 24, 24};
    // All zero, so the lists announce no elements and the minimum size is enough for them.
    std::vector<uint8_t> big(1024, 0);
    for (size_t i = 0; i < std::size(codes); ++i) {
        mb_status_result r;
        // A null buffer must be refused even when the length given with it is large enough.
        EXPECT_FALSE(mb_status_decode(codes[i], nullptr, 1024, r));
        EXPECT_FALSE(mb_status_decode(codes[i], big.data(), sizes[i] - 1, r)) << std::hex << codes[i];
        // Checked before the successful call fills r: neither the null buffer nor the one a byte
        // too short may leave anything behind.
        EXPECT_TRUE(r.texts.empty() && !r.error_rate);
        EXPECT_TRUE(mb_status_decode(codes[i], big.data(), sizes[i], r)) << std::hex << codes[i];
    }
    // A fresh result, so that the check at the end sees only what the two unknown codes did.
    mb_status_result r;
    EXPECT_FALSE(mb_status_decode(0x40041003, big.data(), big.size(), r));   // not one of the nine
    EXPECT_FALSE(mb_status_decode(0x40010000, big.data(), big.size(), r));
    EXPECT_TRUE(r.texts.empty());
}

// Through the filter: a simulated mobile-broadband adapter indicates its
// status from the miniport side, and the adapter's information map 1 holds
// the pairs; a later indication replaces the text of a key.
TEST(mb_status, indications_of_a_mobile_broadband_adapter_reach_its_map)
{
    ndis_test::ndis_driver d;
    ndis::sim_adapter& a = d.add(ndis_test::ethernet(ndis::medium_wireless_wan));
    ASSERT_TRUE(a.attached());
    // An ASSERT, because the next line indexes the list.
    ASSERT_EQ(adapter_list.size(), 1u);
    ndis_connection* c = adapter_list[0];

    indication packets(24);
    packets.u32(12, 1).u32(16, 0x20);
    a.wire_status(ndis_status_wwan_packet_service, packets.bytes.data(), uint32_t(packets.bytes.size()));
    indication sig(24);
    sig.u32(8, 17).u32(12, 3);
    a.wire_status(ndis_status_wwan_signal_state, sig.bytes.data(), uint32_t(sig.bytes.size()));
    // One byte below the 24 the signal state needs. Its bytes are the same as before, so it is the
    // key count below, together with the unchanged texts, that covers the ignored calls.
    a.wire_status(ndis_status_wwan_signal_state, sig.bytes.data(), 23);   // short: ignored
    a.wire_status(ndis_status_wwan_radio_state, nullptr, 0);              // absent: ignored
    {
        std::map<std::string, std::u16string>& m = c->info_maps[1];
        // Five keys of the packet service and five of the signal state; the radio state would have
        // added three. The size is read before the lookups, since operator[] adds a missing key.
        EXPECT_EQ(m.size(), 10u);
        EXPECT_EQ(m["Packet Service, State"], u"Attaching");
        EXPECT_EQ(m["Packet Service, Avail. Data Class"], u"LTE");
        EXPECT_EQ(m["Signal, RSSI"], u"17");
        EXPECT_EQ(m["Signal, Error Rate"], u"3");
    }
    // Only the state changes, from 1 to 2. The same five keys are written again, so the map must
    // stay at ten.
    packets.u32(12, 2);
    a.wire_status(ndis_status_wwan_packet_service, packets.bytes.data(), uint32_t(packets.bytes.size()));
    EXPECT_EQ(c->info_maps[1]["Packet Service, State"], u"Attached");
    EXPECT_EQ(c->info_maps[1].size(), 10u);
}

TEST(mb_status, an_ethernet_adapter_is_not_decoded)
{
    ndis_test::ndis_driver d;
    ndis::sim_adapter& a = d.add(ndis_test::ethernet());
    ASSERT_EQ(adapter_list.size(), 1u);
    // A zeroed packet service buffer of 24 bytes is valid for a mobile-broadband adapter, so an
    // empty map here is due to the medium and not to the buffer.
    indication packets(24);
    a.wire_status(ndis_status_wwan_packet_service, packets.bytes.data(), uint32_t(packets.bytes.size()));
    EXPECT_TRUE(adapter_list[0]->info_maps[1].empty());
}
