/*
 * Checks an audio byte ring by writing known patterns and comparing what comes back, along with
 * its counts of dropped and missing bytes. Overflow must discard the oldest data, and a read
 * beyond the stored data must be filled with zeros. All but the capacity test use a 10 ms ring,
 * which holds 1920 bytes or 480 stereo frames of 4 bytes. The last test mixes partial frames with
 * underruns and overflows, where a wrong cut would swap the channels.
 */
#include "usbip-audio/usb/ring.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vx::usbip {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes counting(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    // The byte values wrap after 255, so 1920 bytes run through the full range seven and a half
    // times.
    std::iota(b.begin(), b.end(), start);
    return b;
}

Bytes read_n(AudioRing& ring, std::size_t n) {
    // The filler is neither silence nor a likely result, so bytes the ring leaves unwritten stand
    // out.
    Bytes out(n, 0xEE);
    ring.read(out);
    return out;
}

TEST(AudioRing, CapacityIsClamped) {
    // At 192 bytes per millisecond, 5 ms is raised to 10 ms, 40 ms gives 7680 bytes, and 5000 ms
    // is cut to 2000 ms.
    EXPECT_EQ(AudioRing(5).capacity(), 1920u);
    EXPECT_EQ(AudioRing(40).capacity(), 7680u);
    EXPECT_EQ(AudioRing(5000).capacity(), 384000u);
}

TEST(AudioRing, OversizedWriteKeepsTheLastCapacityBytes) {
    AudioRing ring(10);
    const Bytes input = counting(1920 + 100);
    ring.write(input);
    EXPECT_EQ(ring.len(), 1920u);
    EXPECT_EQ(ring.dropped(), 100u);
    EXPECT_EQ(read_n(ring, 1920), Bytes(input.begin() + 100, input.end()));
}

TEST(AudioRing, WriteIntoFullRingDropsTheOldest) {
    AudioRing ring(10);
    const Bytes first = counting(1920);
    const Bytes second = counting(100, 7);
    ring.write(first);
    ring.write(second);
    EXPECT_EQ(ring.dropped(), 100u);
    // Of the first write 1820 bytes survive, followed by all 100 of the second.
    Bytes expected(first.begin() + 100, first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(read_n(ring, 1920), expected);
}

TEST(AudioRing, ShortReadIsPaddedWithSilence) {
    AudioRing ring(10);
    const Bytes data = counting(1000, 1);
    ring.write(data);
    Bytes out(1920, 0xEE);
    EXPECT_EQ(ring.read(out), 1000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 1000, out.end(), [](auto b) { return b == 0; }));
    // The return value counts real bytes only; the other 1920 - 1000 = 920 are padding and count
    // as underrun.
    EXPECT_EQ(ring.underrun(), 920u);
    EXPECT_EQ(ring.len(), 0u);
}

TEST(AudioRing, EmptyReadsAndWritesChangeNothing) {
    AudioRing ring(10);
    ring.write(counting(8));
    ring.write({});
    Bytes none;
    EXPECT_EQ(ring.read(none), 0u);
    EXPECT_EQ(ring.len(), 8u);
    EXPECT_EQ(ring.dropped(), 0u);
    EXPECT_EQ(ring.underrun(), 0u);
}

TEST(AudioRing, WrapsAroundTheEndOfTheBuffer) {
    AudioRing ring(10);
    ring.write(counting(1600));
    read_n(ring, 1596);  // one frame stays, so the next write starts near the end of the buffer
    const Bytes data = counting(1000, 9);
    ring.write(data);
    const Bytes out = read_n(ring, 1004);
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), data);
}

TEST(AudioRing, ClearEmptiesButKeepsCounters) {
    AudioRing ring(10);
    ring.write(counting(2000));
    read_n(ring, 4000);
    // Both counters are nonzero here, 2000 - 1920 = 80 dropped and 4000 - 1920 = 2080 missing, so
    // a reset by clear() would show.
    const auto dropped = ring.dropped();
    const auto underrun = ring.underrun();
    ring.write(counting(40));
    ring.clear();
    EXPECT_EQ(ring.len(), 0u);
    EXPECT_EQ(ring.dropped(), dropped);
    EXPECT_EQ(ring.underrun(), underrun);
}

// Stereo frames whose left sample is 0x1111 * k and right 0x2222: a shifted phase shows at once.
Bytes frames(std::size_t count) {
    Bytes out;
    // The second byte is k modulo 256; the other three are fixed and serve as the phase marker.
    for (std::size_t k = 0; k < count; ++k) out.insert(out.end(), {0x11, static_cast<std::uint8_t>(k), 0x22, 0x22});
    return out;
}

void expect_whole_frames(const Bytes& out) {
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
        const bool silent = out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 0 && out[i + 3] == 0;
        const bool frame = out[i] == 0x11 && out[i + 2] == 0x22 && out[i + 3] == 0x22;
        // A shift by one byte gives k, 0x22, 0x22, 0x11, which fails on the last byte. The
        // assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(silent || frame) << "frame at byte " << i << " is shifted";
    }
}

TEST(AudioRing, PartialFrameNeverShiftsLeftAndRight) {
    AudioRing ring(10);
    const Bytes stream = frames(2000);
    std::size_t pos = 0;
    const auto feed = [&](std::size_t n) {
        ring.write(std::span(stream).subspan(pos, n));
        pos += n;
    };
    feed(3);                                 // a partial frame
    expect_whole_frames(read_n(ring, 192));  // underrun: the partial frame stays behind
    EXPECT_EQ(ring.len(), 3u);
    // One byte completes the frame left behind and ten whole ones follow, so 44 bytes come out
    // before the silence.
    feed(1 + 4 * 10);
    expect_whole_frames(read_n(ring, 192));
    // 2402 bytes exceed the capacity by 482; dropping just those would start the ring inside a
    // frame, so the count must round up to a multiple of 4.
    feed(4 * 600 + 2);  // overflow with a partial frame at the end
    EXPECT_GT(ring.dropped(), 0u);
    EXPECT_EQ(ring.dropped() % 4, 0u);
    expect_whole_frames(read_n(ring, 1000));
    feed(2 + 4 * 1000);  // overflow that also cuts into the input
    expect_whole_frames(read_n(ring, 1920));
    expect_whole_frames(read_n(ring, 192));
}

}  // namespace
}  // namespace vx::usbip
