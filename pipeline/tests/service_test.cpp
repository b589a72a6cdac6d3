// Directions whose ends are the real audio service's pipes: "theirs" hears what a USB/IP host plays
// into the virtual speaker, and "mine" speaks into the virtual microphone's isochronous IN transfers.
#include "audio-core/tests/audio_service.hpp"
#include "pipeline/tests/direction_fixture.hpp"
#include "testing/support.hpp"

#include <cmath>
#include <cstdlib>

namespace vx::pipeline::test {
namespace {

using namespace std::chrono_literals;

// The service gets a temporary directory of its own for each test. Teardown runs in the reverse
// order of setup: the base fixture first, then the service, and the directory last.
class ServiceDirectionTest : public DirectionTest {
protected:
    void SetUp() override {
        DirectionTest::SetUp();
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vx-pipeline-service-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        service = std::make_unique<audio::test::AudioService>(dir);
        ASSERT_TRUE(service->start()) << "vexorandel-audio serve did not come up";
    }
    void TearDown() override {
        DirectionTest::TearDown();
        service.reset();
        std::filesystem::remove_all(dir);
    }

    // Points both capture and playout at the service's runtime directory, whichever end the config
    // really uses, then returns once a connection event has been logged. Tests can therefore play
    // audio straight after the call.
    void start_with_pipes(DirectionConfig config) {
        auto o = options();
        o.capture.pipe.runtime_dir = service->runtime_dir();
        o.playout.pipe.runtime_dir = service->runtime_dir();
        auto p = new_pipeline(o);
        ASSERT_TRUE(p) << p.error().one_line();
        pipeline = std::move(*p);
        auto [pub, keys] = new_key_channels();
        publisher = std::make_unique<KeyPublisher>(std::move(pub));
        // Published before the directions start, so a key pair is already there when they first
        // look for one.
        publisher->publish_keys(base::Secret("test-key"), base::Secret("test-key"));
        auto [events, receiver] = base::make_queue<PipelineEvent>();
        log = std::make_unique<EventLog>(std::move(receiver));
        ASSERT_TRUE(pipeline->start_directions(std::move(keys), {std::move(config)}, std::move(events)));
        ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    }

    std::filesystem::path dir;
    std::unique_ptr<audio::test::AudioService> service;
};

TEST_F(ServiceDirectionTest, TheirsHearsTheVirtualSpeakerAndSpeaksOnTheHeadphones) {
    OutputMeter meter(*sound, "vx_out.monitor");
    auto config = theirs_config();
    config.input = "vexorandel:speaker";
    start_with_pipes(config);

    // 600 ms of a tone from the call application, 48 kHz stereo 16-bit, in 10 ms transfers.
    audio::test::UsbHost host(service->port(), "1-2");
    ASSERT_TRUE(host.ready());
    usbip::Bytes tone;
    // 28800 frames of 4 bytes make 115200 bytes, which is 60 chunks of 1920.
    for (int i = 0; i < 48000 * 6 / 10; ++i) {
        // The peak is 9000 and the pitch about 306 Hz. Going through int16 to uint16 keeps the bit
        // pattern of negative samples, so the shift below can split them low byte first.
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(9000 * std::sin(i * 0.04)));
        for (int ch = 0; ch < 2; ++ch)
            tone.insert(tone.end(), {static_cast<std::uint8_t>(v & 0xff), static_cast<std::uint8_t>(v >> 8)});
    }
    std::uint32_t seq = 10;
    std::size_t in_flight = 0;
    // Runs until all data is submitted and each transfer has been answered. Up to three transfers
    // are kept in flight, and only then does the loop block on a reply.
    for (std::size_t at = 0; at < tone.size() || in_flight > 0;) {
        if (at < tone.size() && in_flight < 3) {
            usbip::Bytes chunk(tone.begin() + static_cast<std::ptrdiff_t>(at),
                               tone.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1920, tone.size())));
            // A 1920-byte chunk goes out as 10 packets of 192 bytes, each holding 48 frames or 1
            // ms.
            ASSERT_TRUE(host.client().submit_iso(seq++, 0, static_cast<std::uint32_t>(chunk.size() / 192), 192, chunk));
            at += 1920;
            ++in_flight;
            continue;
        }
        ASSERT_TRUE(host.client().next_reply());
        --in_flight;
    }

    // The service sends silence once the host stops, which ends the utterance.
    auto done = log->wait_for(is_done_segment);
    ASSERT_TRUE(done) << log->describe();
    EXPECT_EQ(std::get<SegmentEvent>(done->event),
              (SegmentEvent{Side::theirs, 1, "speech1", "", "translation1", true}));
    // Playback can lag behind the done event, so the meter is polled for up to 5 s before the
    // count is checked.
    vx::test::wait_until([&] { return meter.loud_samples() >= 1000; }, 5s);
    EXPECT_GE(meter.loud_samples(), 1000u);
}

TEST_F(ServiceDirectionTest, MineSpeaksIntoTheVirtualMicrophone) {
    auto config = mine_config();
    config.output = "vexorandel:mic";
    start_with_pipes(config);

    audio::test::LoudMicCounter mic(service->port());
    ASSERT_TRUE(mic.ready());

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(mic.loud_samples(), 0u) << "the user's own voice does not pass without bypass";
    feeder->utter(600ms);
    auto done = log->wait_for(is_done_segment);
    // The count was zero before the utterance, so reaching 1000 shows that sound came through
    // after it.
    vx::test::wait_until([&] { return mic.loud_samples() >= 1000; }, 5s);
    ASSERT_TRUE(done) << log->describe();
    EXPECT_EQ(std::get<SegmentEvent>(done->event).side, Side::mine);
    EXPECT_GE(mic.loud_samples(), 1000u);
}

}  // namespace
}  // namespace vx::pipeline::test
