#include "usbip-audio/run/audio_pipe_thread.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vx::test::wait_until;

constexpr std::size_t block = 1920;

// One end of a socket pair for the writer, the other read here.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        writer_end = base::UniqueFd(fds[0]);
        mine = base::UniqueFd(fds[1]);
    }
    // Reads until `n` bytes or the timeout.
    std::string read(std::size_t n, std::chrono::milliseconds timeout) {
        std::string out;
        const auto deadline = Clock::now() + timeout;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{mine.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[65536];
            const ssize_t got = ::recv(mine.get(), buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    base::UniqueFd writer_end;
    base::UniqueFd mine;
};

// What a client's end reported, once it has.
struct EndNote {
    std::mutex mutex;
    std::optional<base::Status> status;
    AudioPipeThread::Ended callback() {
        return [this](const base::Status& s) {
            std::lock_guard lock(mutex);
            status = s;
        };
    }
    bool ended() {
        std::lock_guard lock(mutex);
        return status.has_value();
    }
};

TEST(AudioPipeThread, EachSpeakerClientHasItsOwnGridAndAllReadTheOneRing) {
    auto ring = std::make_shared<AudioRing>(1000);
    ring->write(std::vector<std::uint8_t>(2 * block, 7));  // two blocks of sound, then silence
    Pair first, second;
    EndNote ends;
    AudioPipeThread writer(std::make_shared<AudioRing>(1000), ring, 10ms, block);  // stopped before they go
    writer.add_speaker(std::move(first.writer_end), ends.callback());
    // The first block at once: the ring is cleared for a new client, so it is silence.
    EXPECT_EQ(first.read(block, 200ms), std::string(block, '\0'));
    ring->write(std::vector<std::uint8_t>(block, 9));
    writer.add_speaker(std::move(second.writer_end), ends.callback());
    // The second client's first block is due at once too, on its own grid, and cleared the ring again.
    EXPECT_EQ(second.read(block, 200ms), std::string(block, '\0'));
    const auto start = Clock::now();
    const std::string a = first.read(50 * block, 2s);
    const std::string b = second.read(50 * block, 2s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(a.size(), 50 * block);
    EXPECT_EQ(b.size(), 50 * block);
    EXPECT_NEAR(seconds, 0.5, 0.15) << "both clients at one block per 10 ms";
    // Sound written now is heard by one client or the other, once.
    ring->write(std::vector<std::uint8_t>(block, 5));
    const std::string more = first.read(20 * block, 1s) + second.read(20 * block, 1s);
    EXPECT_EQ(std::count(more.begin(), more.end(), '\x05'), static_cast<std::ptrdiff_t>(block));
    EXPECT_FALSE(ends.ended());
}

// One speaker client whose socket holds about four blocks, served by a thread of its own.
struct SmallSocketSpeaker {
    SmallSocketSpeaker() {
        const int small = 4 * block;
        EXPECT_EQ(::setsockopt(client.writer_end.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        writer.add_speaker(std::move(client.writer_end), ends.callback());
    }
    std::shared_ptr<AudioRing> ring = std::make_shared<AudioRing>(1000);
    Pair client;
    EndNote ends;
    AudioPipeThread writer{std::make_shared<AudioRing>(1000), ring, 10ms, block};  // stopped before they go
};

// A client that did not read for a while gets the blocks that fell due meanwhile one after the
// other as soon as it reads again, within what its socket holds, then one per period again.
TEST(AudioPipeThread, BlocksThatFellDueWhileTheSocketWasFullFollowBackToBack) {
    SmallSocketSpeaker speaker;
    auto& [ring, client, ends, writer] = speaker;
    std::this_thread::sleep_for(500ms);  // 50 blocks fall due
    const auto start = Clock::now();
    const std::string caught_up = client.read(50 * block, 3s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(caught_up.size(), 50 * block);
    EXPECT_LT(seconds, 0.3) << "the due blocks came one per period instead of back to back";
    const auto again = Clock::now();
    EXPECT_EQ(client.read(30 * block, 3s).size(), 30 * block);
    EXPECT_NEAR(std::chrono::duration<double>(Clock::now() - again).count(), 0.3, 0.15);
    EXPECT_FALSE(ends.ended());
}

// A block taken from the ring when the socket was already full is the one sent once it takes data
// again: the client hears every block of the ring in order, none replaced by the next.
TEST(AudioPipeThread, ABlockThatFoundTheSocketFullIsSentNotSkipped) {
    SmallSocketSpeaker speaker;
    auto& [ring, client, ends, writer] = speaker;
    ASSERT_EQ(client.read(block, 1s).size(), block);  // the first block: the ring was cleared for the client
    constexpr int numbered = 60;
    for (int k = 1; k <= numbered; ++k) ring->write(std::vector<std::uint8_t>(block, static_cast<std::uint8_t>(k)));
    std::this_thread::sleep_for(500ms);  // the socket fills, about 50 blocks fall due
    const std::string heard = client.read(50 * block, 3s);
    ASSERT_EQ(heard.size(), 50 * block);
    for (std::size_t k = 0; k < 50; ++k) {
        ASSERT_EQ(static_cast<int>(static_cast<std::uint8_t>(heard[k * block])), static_cast<int>(k + 1))
            << "block " << k << " of the ring";
        ASSERT_EQ(heard.find_first_not_of(heard[k * block], k * block), k == 49 ? std::string::npos : (k + 1) * block)
            << "block " << k << " is not whole";
    }
    EXPECT_FALSE(ends.ended());
}

// A client that goes away ends with its reason, whether its socket was taking data or full.
TEST(AudioPipeThread, ASpeakerClientThatGoesAwayEnds) {
    auto ring = std::make_shared<AudioRing>(1000);
    AudioPipeThread writer(std::make_shared<AudioRing>(1000), ring, 10ms, block);
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "socket full" : "socket taking data");
        Pair client;
        const int small = 4 * block;
        ASSERT_EQ(::setsockopt(client.writer_end.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        EndNote ends;
        writer.add_speaker(std::move(client.writer_end), ends.callback());
        if (full)
            std::this_thread::sleep_for(300ms);  // its buffer is full by then
        else
            EXPECT_EQ(client.read(3 * block, 1s).size(), 3 * block);
        client.mine.reset();
        ASSERT_TRUE(wait_until([&] { return ends.ended(); }, 2s));
        std::lock_guard lock(ends.mutex);
        EXPECT_FALSE(*ends.status);
    }
}

// Microphone clients: whole frames go into the ring as they come, a partial frame waits for the
// rest, and a client that closes its end ends well; several of them write into the one ring.
TEST(AudioPipeThread, MicrophoneClientsWriteWholeFramesIntoTheRing) {
    auto mic = std::make_shared<AudioRing>(1000);
    Pair first, second;
    EndNote first_end, second_end;
    AudioPipeThread thread(mic, std::make_shared<AudioRing>(1000), 10ms, block);  // stopped before they go
    thread.add_mic(std::move(first.writer_end), first_end.callback());
    thread.add_mic(std::move(second.writer_end), second_end.callback());
    ASSERT_EQ(::send(first.mine.get(), "abcdef", 6, 0), 6);  // a frame and a half
    ASSERT_TRUE(wait_until([&] { return mic->len() == 4; }, 2s));
    ASSERT_EQ(::send(first.mine.get(), "gh", 2, 0), 2);
    ASSERT_EQ(::send(second.mine.get(), "1234", 4, 0), 4);
    ASSERT_TRUE(wait_until([&] { return mic->len() == 12; }, 2s));
    std::vector<std::uint8_t> out(12);
    mic->read(out);
    const std::string heard(out.begin(), out.end());
    EXPECT_TRUE(heard == "abcdefgh1234" || heard == "abcd1234efgh") << heard;
    first.mine.reset();
    ASSERT_TRUE(wait_until([&] { return first_end.ended(); }, 2s));
    {
        std::lock_guard lock(first_end.mutex);
        EXPECT_TRUE(*first_end.status);
    }
    // The other client goes on.
    ASSERT_EQ(::send(second.mine.get(), "5678", 4, 0), 4);
    ASSERT_TRUE(wait_until([&] { return mic->len() == 4; }, 2s));
    EXPECT_FALSE(second_end.ended());
}

}  // namespace
}  // namespace vx::usbip
