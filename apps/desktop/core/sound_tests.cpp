/*
 * Runs speech through synthesis, recognition and playback as coroutines, and works out the seconds
 * a lease is charged. Each job takes its keys and settings by value, fetches the model options
 * once and passes them to its speech requests. The steps run strictly in turn, and the first
 * failure ends the job with that step's error. Playback comes last, so success means the sound was
 * played.
 */
#include "apps/desktop/core/sound_tests.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/audio_tools.hpp"
#include "apps/desktop/model/catalog.hpp"

namespace vx::desktop {
namespace {

namespace asio = boost::asio;
constexpr std::uint32_t recognition_rate = 16000;
// Sound meant for play_on_pool has to be synthesised at this rate, because the samples carry no
// rate of their own: 16000 Hz samples played as 48000 Hz would last a third of their time.
constexpr std::uint32_t playback_rate = 48000;

// The models the account server names (else the catalog's) for one test's requests.
asio::awaitable<OneShotOptions> one_shot_options(const std::shared_ptr<App>& app) {
    OneShotOptions options;
    auto fetching = fetch_speech_models(app->state().account->client());
    options.models = co_await std::move(fetching);
    co_return options;
}

}  // namespace

std::int64_t lease_used_seconds(double elapsed_seconds, std::int64_t granted_seconds) {
    // With a grant of 60, 12.1 seconds count as 13 and 75.5 seconds, rounded up to 76, count as
    // 60.
    const double up = std::ceil(elapsed_seconds);
    std::int64_t used = 0;
    if (std::isnan(up) || up <= 0.0) {
        // This literal becomes 2^63 as a double, one above the largest int64. Casting such a
        // value, or infinity, would be undefined, so it is clamped first.
        used = 0;
    } else if (up >= 9223372036854775807.0) {
        used = std::numeric_limits<std::int64_t>::max();
    } else {
        used = static_cast<std::int64_t>(up);
    }
    // A negative grant counts as 0, so the result is never negative.
    return std::min(used, std::max<std::int64_t>(granted_seconds, 0));
}

std::string sound_test_result_json(const Transcript& transcript) {
    nlohmann::ordered_json reply;
    reply["original"] = transcript.original;
    reply["translation"] = transcript.translation;
    // Invalid UTF-8 in a transcript is replaced; the default handler would throw here instead.
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string nothing_heard_text(std::string_view my_language) {
    return fmt::format("没有听到说话声，请对着麦克风说一句{}后重试", language_name(my_language));
}

bool nothing_recognised(const Transcript& heard) { return heard.original.empty(); }

asio::awaitable<base::Status> play_on_pool(std::shared_ptr<App> app, std::string output, std::vector<float> samples) {
    // The closure owns the device name and the samples, so the pool thread reads nothing from the
    // caller.
    auto play = [output = std::move(output), samples = std::move(samples)] {
        return play_samples(output, playback_rate, samples);
    };
    co_return co_await base::run_blocking(app->long_pool(), std::move(play));
}

asio::awaitable<base::Result<Transcript>> theirs_test_job(std::shared_ptr<App> app, account::LeaseKeys keys,
                                                          Settings settings, std::string output) {
    const auto plan = prepare_sound_test(settings);
    // The sample speaker is picked here; the settings' voice for this side, their_voice, is not
    // used.
    const auto voice = voice_for(plan.their_language, "female");
    const std::string sentence(sample_sentence(plan.their_language));
    const OneShotOptions options = co_await one_shot_options(app);
    // Synthesised at the recognition rate, so the voice goes into recognition unconverted.
    auto speech =
        co_await synthesize_once(keys.tts, plan.their_language, voice, sentence, 1.0f, recognition_rate, options);
    if (!speech) co_return std::unexpected(std::move(speech.error()));
    auto heard = co_await transcribe_once(keys.stt, std::move(*speech), plan.their_language, plan.my_language,
                                          plan.theirs_options, options);
    if (!heard) co_return std::unexpected(std::move(heard.error()));
    // The translation is spoken in my language with my voice, the reverse of the microphone test.
    auto answer = co_await synthesize_once(keys.tts, plan.my_language, settings.my_voice, heard->translation, 1.0f,
                                           playback_rate, options);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto played = co_await play_on_pool(std::move(app), std::move(output), std::move(*answer));
    if (!played) co_return std::unexpected(std::move(played.error()));
    co_return std::move(*heard);
}

asio::awaitable<base::Result<Transcript>> mine_test_job(std::shared_ptr<App> app, account::LeaseKeys keys,
                                                        Settings settings, std::string input, float seconds,
                                                        std::string output) {
    // Recording comes before the models are fetched, so a failed recording ends the job without a
    // speech request.
    auto recording = co_await record_input(app->pool(), std::move(input), seconds);
    if (!recording) co_return std::unexpected(std::move(recording.error()));
    const auto plan = prepare_sound_test(settings);
    const OneShotOptions options = co_await one_shot_options(app);
    auto heard = co_await transcribe_once(keys.stt, std::move(*recording), plan.my_language, plan.their_language,
                                          plan.mine_options, options);
    if (!heard) co_return std::unexpected(std::move(heard.error()));
    // Checked before synthesis, so silence ends with a hint naming my language and plays nothing.
    if (nothing_recognised(*heard)) co_return base::fail(nothing_heard_text(plan.my_language));
    auto answer = co_await synthesize_once(keys.tts, plan.their_language, settings.their_voice, heard->translation,
                                           1.0f, playback_rate, options);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto played = co_await play_on_pool(std::move(app), std::move(output), std::move(*answer));
    if (!played) co_return std::unexpected(std::move(played.error()));
    // The transcript is handed over only after playback; a playback failure returns its error in
    // place of the text.
    co_return std::move(*heard);
}

asio::awaitable<base::Result<bool>> preview_job(std::shared_ptr<App> app, account::LeaseKeys keys, std::string language,
                                                std::string voice, float speed, std::string output) {
    // Built before the language is moved into the synthesis call below.
    const std::string sentence(sample_sentence(language));
    const OneShotOptions options = co_await one_shot_options(app);
    auto speech = co_await synthesize_once(keys.tts, std::move(language), std::move(voice), sentence, speed,
                                           playback_rate, options);
    if (!speech) co_return std::unexpected(std::move(speech.error()));
    auto played = co_await play_on_pool(std::move(app), std::move(output), std::move(*speech));
    if (!played) co_return std::unexpected(std::move(played.error()));
    // The value says nothing beyond success; failures travel as the error.
    co_return true;
}

}  // namespace vx::desktop
