/*
 * Drives the virtual microphone and speaker through `handle_data_urb`, with no socket or server,
 * and checks the encoded replies. Tests build a request with `control` or `iso`, pass it to a
 * device and take the answer apart with `decode_reply`, which also checks the reply's layout.
 * Audio passes through each device's ring, which tests fill or inspect directly to see what a
 * transfer took. What a microphone transfer does depends on earlier control requests:
 * configuration 1 and then alternate 1 of interface 1 must be set before it reads the ring.
 */
#include "usbip-audio/usb/device.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vx::usbip {
namespace {

// A reply taken apart. `data` stays empty unless an IN transfer succeeded, and `packets` stays
// empty for transfers that are not isochronous.
struct Reply {
    std::int32_t status;
    std::uint32_t actual;
    std::uint32_t start_frame;
    std::uint32_t number_of_packets;
    std::uint32_t error_count;
    Bytes data;
    std::vector<IsoPacket> packets;
};

// Reads the 48-byte header, then the data, then 16 bytes per packet. `in_data` says that the
// request was an IN one: an OUT reply states its `actual` length but carries no data, and neither
// does a failed IN reply. The final size check catches both missing and surplus bytes.
Reply decode_reply(const Bytes& b, bool in_data) {
    EXPECT_GE(b.size(), 48u);
    EXPECT_EQ(get_u32(b, 0), 3u);
    EXPECT_EQ(get_u32(b, 8) | get_u32(b, 12) | get_u32(b, 16), 0u);  // devid, direction, ep
    Reply r{static_cast<std::int32_t>(get_u32(b, 20)),
            get_u32(b, 24),
            get_u32(b, 28),
            get_u32(b, 32),
            get_u32(b, 36),
            {},
            {}};
    std::size_t at = 48;
    if (in_data && r.status == 0) {
        r.data.assign(b.begin() + 48, b.begin() + 48 + r.actual);
        at += r.actual;
    }
    // 0xFFFFFFFF marks a transfer that is not isochronous, so no packet descriptors follow; taken
    // as a count it would run far past the buffer.
    const std::size_t packets = r.number_of_packets == 0xFFFFFFFF ? 0 : r.number_of_packets;
    for (std::size_t i = 0; i < packets; ++i, at += 16)
        r.packets.push_back(decode_iso_packet(std::span(b).subspan(at).first<16>()));
    EXPECT_EQ(at, b.size());
    return r;
}

// Builds an endpoint 0 request from the fields of a USB setup packet. Bit 7 of `type` gives the
// direction, and the 16-bit fields go in low byte first: value 0x0304 becomes 04 03, which is
// string descriptor (3) number 4.
UrbRequest control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                   std::uint16_t length, Bytes out = {}) {
    UrbRequest r;
    r.seqnum = 1;
    r.ep = 0;
    r.direction = (type & 0x80) ? 1 : 0;
    r.setup = {type,
               request,
               static_cast<std::uint8_t>(value),
               static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(index),
               static_cast<std::uint8_t>(index >> 8),
               static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(length >> 8)};
    // An IN request offers `length` bytes of room; an OUT request counts the data it brings. The
    // size has to be taken before `out` is moved from on the next line.
    r.transfer_buffer_length = r.direction == 1 ? length : static_cast<std::uint32_t>(out.size());
    r.out_data = std::move(out);
    return r;
}

Reply send(VirtualDevice& d, const UrbRequest& r) {
    return decode_reply(handle_data_urb(d, r, false), r.direction == 1);
}

// Lays the packets end to end: packet i starts at i * `length`. `buffer_length` is given
// separately so that a test can ask for packets that go beyond the buffer. The start frame of 77
// is a value that a reply can be recognised by.
UrbRequest iso(std::uint32_t direction, std::uint32_t packets, std::uint32_t length, std::uint32_t buffer_length,
               Bytes out = {}) {
    UrbRequest r;
    r.seqnum = 9;
    r.ep = 1;
    r.direction = direction;
    r.isochronous = true;
    r.start_frame = 77;
    r.transfer_buffer_length = buffer_length;
    for (std::uint32_t i = 0; i < packets; ++i) r.iso_packets.push_back({i * length, length, 0, 0});
    r.out_data = std::move(out);
    return r;
}

class DeviceTest : public ::testing::Test {
protected:
    DevicePair devices = create_devices(40, false);
    // These references are bound from `devices`, which therefore has to be declared before them.
    // Each test gets a fresh pair, with no state left from another.
    VirtualDevice& mic = *devices.mic;
    VirtualDevice& speaker = *devices.speaker;

    // Takes a device to the streaming state. The order matters, because SET_INTERFACE stalls with
    // -32 while no configuration is set. A failed assertion here ends only this helper, not the
    // test that called it.
    void stream(VirtualDevice& d) {
        ASSERT_EQ(send(d, control(0x00, 9, 1, 0, 0)).status, 0);
        ASSERT_EQ(send(d, control(0x01, 11, 1, 1, 0)).status, 0);
    }
};

TEST_F(DeviceTest, ControlRequestTable) {
    struct Case {
        const char* what;
        UrbRequest request;
        std::int32_t status;
        Bytes data;
    };
    // All rows run in order on one microphone, and none sets a configuration successfully, so
    // GET_CONFIGURATION answers 0. IN answers are cut to the requested length: 9 bytes of the
    // configuration, or all 110 when 255 are asked for. Rates are three bytes, low byte first: 80
    // BB 00 is 48000 and 44 AC 00 is 44100, which stalls, while a rate of one byte is accepted.
    // Volumes are signed 1/256 dB steps: 00 C4 is 0xC400, or -60 dB, and 00 01 is a step of 1 dB.
    const std::vector<Case> cases = {
        {"GET_STATUS", control(0x80, 0, 0, 0, 2), 0, {0, 0}},
        {"CLEAR_FEATURE", control(0x00, 1, 0, 0, 0), 0, {}},
        {"SET_FEATURE", control(0x00, 3, 0, 0, 0), 0, {}},
        {"SET_ADDRESS", control(0x00, 5, 3, 0, 0), 0, {}},
        {"GET_DESCRIPTOR device", control(0x80, 6, 0x0100, 0, 64), 0,
         Bytes(mic.descriptors.device.begin(), mic.descriptors.device.end())},
        {"GET_DESCRIPTOR config 9", control(0x80, 6, 0x0200, 0, 9), 0,
         Bytes(mic.descriptors.configuration.begin(), mic.descriptors.configuration.begin() + 9)},
        {"GET_DESCRIPTOR config 255", control(0x80, 6, 0x0200, 0, 255), 0, mic.descriptors.configuration},
        {"GET_DESCRIPTOR string 4", control(0x80, 6, 0x0304, 0x0409, 255), -32, {}},
        {"GET_DESCRIPTOR qualifier", control(0x80, 6, 0x0600, 0, 10), -32, {}},
        {"GET_CONFIGURATION", control(0x80, 8, 0, 0, 1), 0, {0}},
        {"GET_CONFIGURATION wLength 0", control(0x80, 8, 0, 0, 0), 0, {}},
        {"SET_CONFIGURATION 2", control(0x00, 9, 2, 0, 0), -32, {}},
        {"SET_INTERFACE unconfigured", control(0x01, 11, 1, 1, 0), -32, {}},
        {"GET_INTERFACE 0", control(0x81, 10, 0, 0, 1), 0, {0}},
        {"GET_INTERFACE 2", control(0x81, 10, 0, 2, 1), -32, {}},
        {"SYNCH_FRAME", control(0x82, 12, 0, 0x81, 2), 0, {0, 0}},
        {"request 2", control(0x00, 2, 0, 0, 0), -32, {}},
        {"request 7", control(0x00, 7, 0, 0, 0), -32, {}},
        {"request 13", control(0x00, 13, 0, 0, 0), -32, {}},
        {"rate GET_CUR", control(0xA2, 0x81, 0x0100, 0x81, 3), 0, {0x80, 0xBB, 0x00}},
        {"rate GET_MIN", control(0xA2, 0x82, 0x0100, 0x81, 3), 0, {0x80, 0xBB, 0x00}},
        {"rate GET_MAX", control(0xA2, 0x83, 0x0100, 0x81, 3), 0, {0x80, 0xBB, 0x00}},
        {"rate GET_RES", control(0xA2, 0x84, 0x0100, 0x81, 3), 0, {0x01, 0x00, 0x00}},
        {"rate wrong endpoint", control(0xA2, 0x81, 0x0100, 0x01, 3), -32, {}},
        {"rate SET_CUR 48000", control(0x22, 0x01, 0x0100, 0x81, 0, {0x80, 0xBB, 0x00}), 0, {}},
        {"rate SET_CUR 44100", control(0x22, 0x01, 0x0100, 0x81, 0, {0x44, 0xAC, 0x00}), -32, {}},
        {"rate SET_CUR short", control(0x22, 0x01, 0x0100, 0x81, 0, {0x44}), 0, {}},
        {"rate GET_LEN", control(0xA2, 0x85, 0x0100, 0x81, 3), -32, {}},
        {"volume GET_MIN", control(0xA1, 0x82, 0x0201, 0x0200, 2), 0, {0x00, 0xC4}},
        {"volume GET_MAX", control(0xA1, 0x83, 0x0201, 0x0200, 2), 0, {0x00, 0x00}},
        {"volume GET_RES", control(0xA1, 0x84, 0x0201, 0x0200, 2), 0, {0x00, 0x01}},
        {"volume GET_CUR", control(0xA1, 0x81, 0x0201, 0x0200, 2), 0, {0x00, 0x00}},
        {"mute GET_CUR", control(0xA1, 0x81, 0x0100, 0x0200, 1), 0, {0}},
        {"mute other entity", control(0xA1, 0x81, 0x0100, 0x0201, 1), -32, {}},
        {"mute GET_MIN", control(0xA1, 0x82, 0x0100, 0x0200, 1), -32, {}},
        {"selector 3", control(0xA1, 0x81, 0x0300, 0x0200, 1), -32, {}},
        {"class to device", control(0xA0, 0x81, 0x0100, 0x0200, 1), -32, {}},
    };
    for (const auto& c : cases) {
        const Reply r = send(mic, c.request);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.data, c.data) << c.what;
        EXPECT_EQ(r.number_of_packets, 0xFFFFFFFFu) << c.what;
        EXPECT_EQ(r.start_frame, 0u) << c.what;
        EXPECT_EQ(r.error_count, 0u) << c.what;
    }
}

TEST_F(DeviceTest, AttachSequenceOfLinuxUsbcoreAndSndUsbAudio) {
    for (VirtualDevice* d : {&mic, &speaker}) {
        const std::uint8_t ep = d->audio_endpoint_address();
        EXPECT_EQ(send(*d, control(0x80, 6, 0x0100, 0, 64)).actual, 18u);
        EXPECT_EQ(send(*d, control(0x80, 6, 0x0100, 0, 18)).actual, 18u);
        // The host reads the first 9 bytes to learn the total length, whose low byte is at offset
        // 2, and then asks for all 110.
        EXPECT_EQ(send(*d, control(0x80, 6, 0x0200, 0, 9)).data[2], 110);
        EXPECT_EQ(send(*d, control(0x80, 6, 0x0200, 0, 110)).actual, 110u);
        EXPECT_EQ(send(*d, control(0x80, 6, 0x0300, 0, 255)).data, (Bytes{4, 3, 9, 4}));
        for (std::uint16_t index : {1, 2, 3})
            EXPECT_EQ(send(*d, control(0x80, 6, 0x0300 | index, 0x0409, 255)).status, 0);
        EXPECT_EQ(send(*d, control(0x00, 9, 1, 0, 0)).status, 0);
        EXPECT_EQ(send(*d, control(0x01, 11, 0, 1, 0)).status, 0);
        // Volume probing by the mixer.
        EXPECT_EQ(send(*d, control(0xA1, 0x81, 0x0201, 0x0200, 2)).data, (Bytes{0, 0}));
        EXPECT_EQ(send(*d, control(0xA1, 0x82, 0x0201, 0x0200, 2)).data, (Bytes{0x00, 0xC4}));
        EXPECT_EQ(send(*d, control(0xA1, 0x83, 0x0201, 0x0200, 2)).data, (Bytes{0, 0}));
        EXPECT_EQ(send(*d, control(0xA1, 0x84, 0x0201, 0x0200, 2)).data, (Bytes{0, 1}));
        // 00 F6 is 0xF600, that is -2560 / 256 = -10 dB. The setup packet's length is 0 here
        // although two bytes follow; the value must still take effect, as the next read shows.
        EXPECT_EQ(send(*d, control(0x21, 0x01, 0x0201, 0x0200, 0, {0x00, 0xF6})).status, 0);
        EXPECT_EQ(send(*d, control(0xA1, 0x81, 0x0201, 0x0200, 2)).data, (Bytes{0x00, 0xF6}));
        // Mute is set on channel 1 (value 0x0101) and read back on channel 0 (0x0100), so the two
        // must share one state.
        EXPECT_EQ(send(*d, control(0x21, 0x01, 0x0101, 0x0200, 0, {1})).status, 0);
        EXPECT_EQ(send(*d, control(0xA1, 0x81, 0x0100, 0x0200, 1)).data, (Bytes{1}));
        // Around each stream: alternate 1, the rate, alternate 0.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(send(*d, control(0x01, 11, 1, 1, 0)).status, 0);
            // A device counts as in use while alternate 1 is selected; the second round shows that
            // a stopped stream can start again.
            EXPECT_TRUE(is_in_use(*d));
            EXPECT_EQ(send(*d, control(0x22, 0x01, 0x0100, ep, 0, {0x80, 0xBB, 0x00})).status, 0);
            EXPECT_EQ(send(*d, control(0xA2, 0x81, 0x0100, ep, 3)).data, (Bytes{0x80, 0xBB, 0x00}));
            EXPECT_EQ(send(*d, control(0x01, 11, 0, 1, 0)).status, 0);
            EXPECT_FALSE(is_in_use(*d));
        }
        EXPECT_EQ(send(*d, control(0x01, 11, 1, 0, 0)).status, -32);  // interface 0 has no alternate 1
    }
}

TEST_F(DeviceTest, EverySwitchOfTheMicrophonesSettingClearsItsRing) {
    stream(mic);
    // Back to alternate 0 first, so that the next SET_INTERFACE is a real switch and not a repeat
    // of the same setting.
    send(mic, control(0x01, 11, 0, 1, 0));
    mic.ring->write(Bytes(400, 1));  // written while no stream ran
    send(mic, control(0x01, 11, 1, 1, 0));
    EXPECT_EQ(mic.ring->len(), 0u) << "a starting stream begins with stale audio";
    mic.ring->write(Bytes(400, 1));
    send(mic, control(0x01, 11, 1, 1, 0));  // the same setting again: the stream goes on
    EXPECT_EQ(mic.ring->len(), 400u);
    send(mic, control(0x01, 11, 0, 1, 0));
    EXPECT_EQ(mic.ring->len(), 0u);
    mic.ring->write(Bytes(400, 1));
    // Alternate 0 is already selected at this point, so it is SET_CONFIGURATION itself that has to
    // empty the ring.
    send(mic, control(0x00, 9, 1, 0, 0));
    EXPECT_EQ(mic.ring->len(), 0u);
    EXPECT_FALSE(is_in_use(mic));
}

// The last of what a host played must still reach the speaker socket after the host stops.
TEST_F(DeviceTest, ASpeakerKeepsWhatItsHostPlayedAcrossInterfaceSwitches) {
    stream(speaker);
    speaker.ring->write(Bytes(400, 1));
    send(speaker, control(0x01, 11, 0, 1, 0));
    EXPECT_EQ(speaker.ring->len(), 400u);
    send(speaker, control(0x01, 11, 1, 1, 0));
    EXPECT_EQ(speaker.ring->len(), 400u);
}

TEST_F(DeviceTest, MicrophoneInTransferReadsTheRing) {
    stream(mic);
    Bytes data(1000);
    std::iota(data.begin(), data.end(), 1);
    mic.ring->write(data);
    // Asks for 8 * 192 = 1536 bytes while the ring holds 1000. The reply is still full length: the
    // 1000 bytes in order, then 536 zeros, which the ring counts as underrun. The packets do not
    // show the shortage; each reports 192 bytes and status 0.
    const Reply r = decode_reply(handle_data_urb(mic, iso(1, 8, 192, 1536), false), true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, 1536u);
    EXPECT_EQ(r.start_frame, 77u);
    EXPECT_EQ(r.number_of_packets, 8u);
    EXPECT_EQ(r.error_count, 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.data.begin()));
    EXPECT_TRUE(std::all_of(r.data.begin() + 1000, r.data.end(), [](auto b) { return b == 0; }));
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(r.packets[i].actual_length, 192u);
        EXPECT_EQ(r.packets[i].offset, i * 192);
        EXPECT_EQ(r.packets[i].status, 0);
    }
    EXPECT_EQ(mic.ring->underrun(), 536u);
}

TEST_F(DeviceTest, IdleMicrophoneSendsSilenceAndLeavesTheRing) {
    mic.ring->write(Bytes(1000, 5));
    // Without a stream the transfer still succeeds, but its zeros do not come from the ring:
    // nothing is consumed and no underrun is counted.
    const Reply r = decode_reply(handle_data_urb(mic, iso(1, 8, 192, 1536), false), true);
    EXPECT_EQ(r.data, Bytes(1536, 0));
    EXPECT_EQ(mic.ring->len(), 1000u);
    EXPECT_EQ(mic.ring->underrun(), 0u);
}

TEST_F(DeviceTest, PacketLengthsBeyondTheBufferAreCut) {
    stream(mic);
    const Reply r = decode_reply(handle_data_urb(mic, iso(1, 4, 192, 500), false), true);
    EXPECT_EQ(r.actual, 500u);
    // Four packets of 192 want 768 bytes and the buffer has 500: two fit whole, the third gets 500
    // - 384 = 116 and the last gets none.
    const std::uint32_t expected[] = {192, 192, 116, 0};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.packets[i].actual_length, expected[i]);
}

TEST_F(DeviceTest, PlainMicrophoneReadIsCutToTheRingCapacity) {
    stream(mic);
    mic.ring->write(Bytes(1000, 5));
    struct Case {
        std::uint32_t buffer_length;
        std::uint32_t actual;
    };
    const std::uint32_t capacity = static_cast<std::uint32_t>(mic.ring->capacity());
    // The reply's length follows the request and the ring's capacity, not what the ring holds. The
    // second read asks for a full capacity and so leaves the ring empty, yet the third must again
    // return `capacity` bytes. Its 16 MiB request shows that a large buffer length alone does not
    // produce a reply of that size.
    for (const Case& c : {Case{100, 100}, Case{capacity, capacity}, Case{16'777'216, capacity}}) {
        UrbRequest r = iso(1, 0, 0, c.buffer_length);
        r.isochronous = false;
        const Reply reply = decode_reply(handle_data_urb(mic, r, false), true);
        EXPECT_EQ(reply.status, 0) << c.buffer_length;
        EXPECT_EQ(reply.actual, c.actual) << c.buffer_length;
        EXPECT_EQ(reply.number_of_packets, 0xFFFFFFFFu) << c.buffer_length;
    }
}

TEST_F(DeviceTest, WrongDirectionOrEndpointStalls) {
    struct Case {
        VirtualDevice* device;
        UrbRequest request;
    };
    UrbRequest ep2 = iso(1, 3, 192, 576);
    ep2.ep = 2;
    // OUT to the microphone, IN to the speaker, and an endpoint other than 1. No stream is
    // started, but an idle microphone answers a matching transfer with silence, so its stalls come
    // from the direction or the endpoint. -32 is EPIPE on Linux, the status of a stall, and each
    // packet has to carry it too.
    const Case cases[] = {{&mic, iso(0, 3, 192, 576, Bytes(576, 1))}, {&speaker, iso(1, 3, 192, 576)}, {&mic, ep2}};
    for (const auto& c : cases) {
        const Reply r = decode_reply(handle_data_urb(*c.device, c.request, false), false);
        EXPECT_EQ(r.status, -32);
        EXPECT_EQ(r.actual, 0u);
        EXPECT_EQ(r.error_count, 3u);
        for (const auto& p : r.packets) EXPECT_EQ(p.status, -32);
    }
}

TEST_F(DeviceTest, UnlinkedTransferLeavesTheRingAlone) {
    stream(mic);
    mic.ring->write(Bytes(400, 5));
    // The last argument marks the transfer as unlinked. It must answer -104 (ECONNRESET on Linux)
    // with no data and take nothing from the ring, so that the 400 bytes remain for the next
    // transfer.
    const Reply r = decode_reply(handle_data_urb(mic, iso(1, 2, 192, 384), true), true);
    EXPECT_EQ(r.status, -104);
    EXPECT_EQ(r.error_count, 2u);
    for (const auto& p : r.packets) EXPECT_EQ(p.status, -104);
    EXPECT_EQ(mic.ring->len(), 400u);
}

TEST(DeviceLoopback, SpeakerOutComesBackAsMicrophoneIn) {
    DevicePair d = create_devices(40, true);
    EXPECT_EQ(d.mic->ring, d.speaker->ring);
    // Both streams are started before anything is played: in the tests above a microphone's change
    // of setting clears its ring, and here that ring is the speaker's as well.
    for (VirtualDevice* v : {d.mic.get(), d.speaker.get()}) {
        handle_data_urb(*v, control(0x00, 9, 1, 0, 0), false);
        handle_data_urb(*v, control(0x01, 11, 1, 1, 0), false);
    }
    Bytes played(384);
    std::iota(played.begin(), played.end(), 3);
    // The OUT reply confirms 384 bytes without returning them. The microphone then asks for the
    // same two packets of 192, so the played bytes must come back exactly, with no padding.
    const Reply out = decode_reply(handle_data_urb(*d.speaker, iso(0, 2, 192, 384, played), false), false);
    EXPECT_EQ(out.actual, 384u);
    const Reply in = decode_reply(handle_data_urb(*d.mic, iso(1, 2, 192, 384), false), true);
    EXPECT_EQ(in.data, played);
}

TEST(DeviceImports, ReleaseNeverGoesBelowZero) {
    DevicePair d = create_devices(40, false);
    d.mic->import_count = 1;
    release_import(*d.mic);
    // One release more than there were imports must leave the count at 0, not wrap it round or
    // make it negative.
    release_import(*d.mic);
    EXPECT_EQ(d.mic->import_count.load(), 0u);
}

}  // namespace
}  // namespace vx::usbip
