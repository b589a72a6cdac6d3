/*
 * Compares the descriptors of the virtual microphone and speaker, byte by byte, with expected
 * values written out by hand. Both sets are built once as constants and only read, so the tests do
 * not depend on each other's order. Expected bytes come from hex text or from a small string
 * encoder kept apart from the code under test, and the last test checks which type and index pairs
 * the lookup answers.
 */
#include "usbip-audio/usb/descriptors.hpp"

#include <gtest/gtest.h>

namespace vx::usbip {
namespace {

// Spaces are only skipped between bytes, so each byte must be written as two digits; `std::stoi`
// throws where no hex digit stands.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// For ASCII only: each character becomes its own byte and a zero, the little-endian UTF-16 form.
// The length byte counts the two header bytes too, so 14 characters give 30; it holds up to 126
// characters.
Bytes utf16_descriptor(std::string_view ascii) {
    Bytes out{static_cast<std::uint8_t>(2 + 2 * ascii.size()), 3};
    for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
    return out;
}

const DescriptorSet mic = build_descriptors(DeviceKind::microphone, "Vexorandel Mic", 0xA701, "VEXORANDEL-MIC");
const DescriptorSet speaker = build_descriptors(DeviceKind::speaker, "Vexorandel Speaker", 0xA702, "VEXORANDEL-SPK");

TEST(Descriptors, DeviceDescriptorsDifferOnlyInProductId) {
    EXPECT_EQ(Bytes(mic.device.begin(), mic.device.end()),
              hex("12 01 10 01 00 00 00 40 FF FF 01 A7 01 00 01 02 03 01"));
    EXPECT_EQ(Bytes(speaker.device.begin(), speaker.device.end()),
              hex("12 01 10 01 00 00 00 40 FF FF 02 A7 01 00 01 02 03 01"));
}

TEST(Descriptors, ConfigurationGoldenBytes) {
    const std::string common_head = "09 02 6E 00 02 01 00 80 32 09 04 00 00 00 01 01 00 00 09 24 01 00 01 28 00 01 01 ";
    const Bytes mic_expected = hex(common_head +
                                   "0C 24 02 01 01 02 00 02 03 00 00 00 0A 24 06 02 01 01 03 00 00 00 "
                                   "09 24 03 03 01 01 00 02 00 09 04 01 00 00 01 02 00 00 09 04 01 01 01 01 02 00 00 "
                                   "07 24 01 03 01 01 00 0B 24 02 01 02 02 10 01 80 BB 00 "
                                   "09 05 81 0D C0 00 01 00 00 07 25 01 00 00 00 00");
    // The speaker differs from the microphone in its terminal types, in the terminal its streaming
    // interface links to (1, not 3) and in its endpoint: 01 with attributes 09 instead of 81 with
    // 0D.
    const Bytes speaker_expected =
        hex(common_head +
            "0C 24 02 01 01 01 00 02 03 00 00 00 0A 24 06 02 01 01 03 00 00 00 "
            "09 24 03 03 01 03 00 02 00 09 04 01 00 00 01 02 00 00 09 04 01 01 01 01 02 00 00 "
            "07 24 01 01 01 01 00 0B 24 02 01 02 02 10 01 80 BB 00 "
            "09 05 01 09 C0 00 01 00 00 07 25 01 00 00 00 00");
    // 110 is 0x6E, the total length that the configuration states in its own third and fourth
    // bytes.
    ASSERT_EQ(mic_expected.size(), 110u);
    EXPECT_EQ(mic.configuration, mic_expected);
    EXPECT_EQ(speaker.configuration, speaker_expected);
}

TEST(Descriptors, StringDescriptors) {
    EXPECT_EQ(mic.strings[0], hex("04 03 09 04"));
    EXPECT_EQ(mic.strings[1], utf16_descriptor("Vexorandel"));
    EXPECT_EQ(mic.strings[2], utf16_descriptor("Vexorandel Mic"));
    EXPECT_EQ(mic.strings[2].size(), 30u);
    EXPECT_EQ(mic.strings[2][0], 0x1E);
    EXPECT_EQ(speaker.strings[2].size(), 38u);
    EXPECT_EQ(mic.strings[3], utf16_descriptor("VEXORANDEL-MIC"));
    EXPECT_EQ(speaker.strings[3], utf16_descriptor("VEXORANDEL-SPK"));
}

TEST(Descriptors, StringDescriptorKeepsAtMost126CodeUnits) {
    // The length field is one byte and a code unit takes two, so 126 units (2 + 252 = 254) are the
    // most that fit.
    const Bytes d = string_descriptor(std::string(200, 'a'));
    EXPECT_EQ(d.size(), 254u);
    EXPECT_EQ(d[0], 254);
    // A character outside the basic plane takes two code units.
    EXPECT_EQ(string_descriptor("\xF0\x9F\x8E\xA4"), hex("06 03 3C D8 A4 DF"));
}

TEST(Descriptors, LookupTable) {
    struct Case {
        std::uint8_t type, index;
        std::optional<std::size_t> size;
    };
    const Case cases[] = {{1, 0, 18},
                          {1, 1, std::nullopt},
                          {2, 0, 110},
                          {2, 1, std::nullopt},
                          {3, 0, 4},
                          {3, 2, 30},
                          {3, 3, 30},
                          {3, 4, std::nullopt},
                          {6, 0, std::nullopt},
                          {7, 0, std::nullopt},
                          {4, 0, std::nullopt},
                          {0x21, 0, std::nullopt}};
    for (const auto& c : cases) {
        const auto found = get_descriptor(mic, c.type, c.index);
        // Fatal on purpose: past this line `found` and `c.size` are both set or both empty, so the
        // dereference below is valid.
        ASSERT_EQ(found.has_value(), c.size.has_value()) << int(c.type) << "/" << int(c.index);
        if (found) {
            EXPECT_EQ(found->size(), *c.size);
        }
    }
}

}  // namespace
}  // namespace vx::usbip
