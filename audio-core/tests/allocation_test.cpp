// Audio callbacks must not allocate in steady state: this binary counts every operator new made on
// the calling thread while a callback runs.
#include <gtest/gtest.h>

#include "audio-core/tests/helpers.hpp"

#include <cstdlib>
#include <new>

#include "audio-core/capture.hpp"
#include "audio-core/mixer.hpp"
#include "audio-core/playout.hpp"

namespace {
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vx::audio {
namespace {

using test::direction_sources;

template <typename F>
std::size_t allocations_in(F&& f) {
    const std::size_t before = allocations;
    f();
    return allocations - before;
}

TEST(SteadyState, CaptureCallbackDoesNotAllocate) {
    auto sink = std::make_shared<GuardedSink>();
    sink->sink = std::make_unique<LevelOnlySink>();
    DownmixCallback<float> cb(2, 48000, 16000, make_level(), sink);
    std::vector<float> block(2 * 480, 0.25f);
    std::vector<float> big(2 * 4096, 0.25f);
    EXPECT_EQ(allocations_in([&] {
                  for (int i = 0; i < 100; ++i) cb(block);
                  cb(big);
              }),
              0u);
}

TEST(SteadyState, MixerAndPlayoutCallbackDoNotAllocate) {
    auto mixer = std::make_shared<GuardedMixer>();
    std::vector<SourceHandle> handles;
    std::tie(mixer->mixer, handles) = make_mixer(direction_sources());
    mixer->mixer.set_output_rate(48000);
    OutputCallback<float> cb(2, mixer);
    std::vector<float> speech(48000, 0.1f), voice(16000, 0.1f);
    handles[0].producer.push(speech);
    handles[1].producer.push(voice);
    std::vector<float> buffer(2 * 480);
    EXPECT_EQ(allocations_in([&] {
                  for (int i = 0; i < 50; ++i) {
                      mix_sources(mixer->mixer, 480);
                      cb(buffer);
                  }
              }),
              0u);
}

}  // namespace
}  // namespace vx::audio
