/*
 * Pins the USB/IP wire format byte by byte, so a change in layout, byte order or limits shows up
 * as a mismatch. Replies are compared with byte strings built by hand here instead of by the
 * encoders under test. Requests are assembled by a small helper and fed to the parser, which must
 * tell complete, incomplete and unacceptable messages apart.
 */
#include "usbip-audio/usb/wire.hpp"

#include <gtest/gtest.h>

#include "usbip-audio/usb/device.hpp"

namespace vx::usbip {
namespace {

// The order fixes the expected bytes: the first device answers to 1-1 and the second to 1-2.
std::vector<std::shared_ptr<VirtualDevice>> two_devices() {
    auto pair = create_devices(40, false);
    return {pair.mic, pair.speaker};
}

// Builds the expected 312 bytes: a 256-byte path, a 32-byte bus id and a 24-byte tail, with both
// texts padded by zeros.
Bytes record_of(std::string_view bus_id, std::uint32_t devnum, std::uint16_t product) {
    Bytes r(312, 0);
    const std::string path = "/sys/devices/platform/vexorandel-audio/" + std::string(bus_id);
    std::copy(path.begin(), path.end(), r.begin());
    std::copy(bus_id.begin(), bus_id.end(), r.begin() + 256);
    // Three big-endian words hold bus number 1, the device number and speed 2. Then come vendor,
    // product and device release as 16-bit values, and six single bytes that end in one
    // configuration and two interfaces. The device number fills just the lowest byte of its word,
    // so it must stay below 256.
    const std::uint8_t tail[] = {0,
                                 0,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(devnum),
                                 0,
                                 0,
                                 0,
                                 2,
                                 0xFF,
                                 0xFF,
                                 static_cast<std::uint8_t>(product >> 8),
                                 static_cast<std::uint8_t>(product),
                                 0x00,
                                 0x01,
                                 0,
                                 0,
                                 0,
                                 1,
                                 1,
                                 2};
    std::copy(std::begin(tail), std::end(tail), r.begin() + 288);
    return r;
}

TEST(Wire, DeviceListReplyGoldenBytes) {
    const auto devices = two_devices();
    const Bytes reply = devlist_reply(devices);
    // 8 header bytes, 4 for the count, and 312 + 8 for each of the two devices: 12 + 640 = 652.
    ASSERT_EQ(reply.size(), 652u);
    Bytes expected = {0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 2};
    for (auto [bus, num, product] :
         {std::tuple{"1-1", 1u, std::uint16_t{0xA701}}, std::tuple{"1-2", 2u, std::uint16_t{0xA702}}}) {
        const Bytes r = record_of(bus, num, product);
        expected.insert(expected.end(), r.begin(), r.end());
        // Two four-byte interface entries follow each record: class, subclass, protocol and a
        // padding byte.
        expected.insert(expected.end(), {1, 1, 0, 0, 1, 2, 0, 0});
    }
    EXPECT_EQ(reply, expected);
}

TEST(Wire, ImportReplies) {
    const auto devices = two_devices();
    // A refusal ends after the header, with status 1 and no device record.
    EXPECT_EQ(import_reply(nullptr), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));
    const Bytes ok = import_reply(devices[1].get());
    ASSERT_EQ(ok.size(), 320u);
    EXPECT_EQ(Bytes(ok.begin(), ok.begin() + 8), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(ok.begin() + 8, ok.end()), record_of("1-2", 2, 0xA702));
}

TEST(Wire, RetUnlinkEchoesTheUnlinkRequestsSeqnum) {
    Bytes out;
    write_ret_unlink(out, 0x01020304, status_unlinked);
    // The status -104 is 0xFFFFFF98 in two's complement, which gives the last four bytes listed.
    Bytes expected = {0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x98};
    expected.resize(48, 0);
    EXPECT_EQ(out, expected);
}

TEST(Wire, BusIdDecoding) {
    struct Case {
        std::string field;
        std::string expected;
    };
    // Only NULs at the end are trimmed: a space or an inner NUL stays. The byte 0xFF can't start a
    // UTF-8 sequence and becomes U+FFFD, and an id that fills all 32 bytes needs no terminator.
    const Case cases[] = {
        {"1-1", "1-1"},
        {"1-1 ", "1-1 "},
        {std::string("1-1\0x", 5), std::string("1-1\0x", 5)},
        {"1-\xFF", "1-\xEF\xBF\xBD"},
        {std::string(32, 'a'), std::string(32, 'a')},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 32> field{};
        std::copy(c.field.begin(), c.field.end(), field.begin());
        EXPECT_EQ(decode_bus_id(field), c.expected);
    }
}

TEST(Wire, ErrorTexts) {
    EXPECT_EQ(unsupported_version_text(0x0110), "unsupported USB/IP version 0x0110");
    EXPECT_EQ(unsupported_opcode_text(0x8004), "unsupported opcode 0x8004");
    EXPECT_EQ(unsupported_command_text(0x01118005), "unsupported URB command 0x01118005");
    SubmitFields f;
    // Both limits are inclusive, so each is tried at its last accepted value and one above it.
    f.transfer_buffer_length = 16'777'216;
    EXPECT_EQ(check_submit(f), "");
    f.transfer_buffer_length = 16'777'217;
    EXPECT_EQ(check_submit(f), "transfer too large: 16777217");
    f.transfer_buffer_length = 0;
    f.number_of_packets = 4096;
    EXPECT_EQ(check_submit(f), "");
    f.number_of_packets = 4097;
    EXPECT_EQ(check_submit(f), "bad iso packet count 4097");
    // This value marks a transfer as not isochronous, so the packet limit doesn't apply to it.
    f.number_of_packets = 0xFFFFFFFF;
    EXPECT_EQ(check_submit(f), "");
}

// Ten words and eight zero setup bytes make the 48-byte header; the start frame is always 7.
Bytes submit(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep, std::uint32_t length,
             std::uint32_t packets, const Bytes& payload = {}) {
    Bytes b;
    for (std::uint32_t v : {1u, seqnum, 0u, direction, ep, 0u, length, 7u, packets, 0u}) put_u32(b, v);
    b.insert(b.end(), 8, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(Wire, ParseSubmitReadsDataOnlyForOut) {
    std::size_t consumed = 0;
    // An IN request announces 1536 bytes it wants back but carries none, so the message ends at
    // 48.
    Bytes in_request = submit(5, 1, 1, 1536, 0);
    auto parsed = parse_urb_message(in_request, consumed);
    ASSERT_TRUE(std::holds_alternative<UrbRequest>(parsed));
    EXPECT_EQ(consumed, 48u);
    EXPECT_TRUE(std::get<UrbRequest>(parsed).out_data.empty());

    // The payload is 4 data bytes and one 16-byte packet entry with offset 0 and length 4, for 68
    // bytes in total.
    Bytes out_request = submit(6, 0, 1, 4, 1, {9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0});
    parsed = parse_urb_message(out_request, consumed);
    ASSERT_TRUE(std::holds_alternative<UrbRequest>(parsed));
    const auto& req = std::get<UrbRequest>(parsed);
    EXPECT_EQ(req.out_data, (Bytes{9, 9, 9, 9}));
    ASSERT_EQ(req.iso_packets.size(), 1u);
    EXPECT_EQ(req.iso_packets[0].length, 4u);
    EXPECT_EQ(req.start_frame, 7u);

    // With 67 of 68 bytes the parser must ask for more, not return a partial request.
    out_request.pop_back();
    EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_urb_message(out_request, consumed)));
}

TEST(Wire, ParseRefusesBadHeaders) {
    std::size_t consumed = 0;
    // Read as a URB header, the version and opcode of a device list request merge into command
    // 0x01118005.
    Bytes devlist = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
    devlist.resize(48, 0);
    auto parsed = parse_urb_message(devlist, consumed);
    ASSERT_TRUE(std::holds_alternative<ParseFailure>(parsed));
    EXPECT_EQ(std::get<ParseFailure>(parsed).text, "unsupported URB command 0x01118005");
    // The 4097 packet entries are not in the buffer, so this also shows that limits are checked
    // before the length.
    parsed = parse_urb_message(submit(1, 1, 1, 0, 4097), consumed);
    ASSERT_TRUE(std::holds_alternative<ParseFailure>(parsed));
    EXPECT_EQ(std::get<ParseFailure>(parsed).text, "bad iso packet count 4097");
}

}  // namespace
}  // namespace vx::usbip
