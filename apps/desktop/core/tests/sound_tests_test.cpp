// The leased sound tests, the voice preview and the one-shot speech requests against real peers: a
// private PulseAudio, the fake speech service and the fake account server. Also the small commands
// of the same area: opening links, the about box and the microphone permission.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "apps/desktop/core/audio_tools.hpp"
#include "apps/desktop/core/links.hpp"
#include "apps/desktop/core/one_shot.hpp"
#include "apps/desktop/core/sound_tests.hpp"
#include "apps/desktop/core/tests/fake_shell_ports.hpp"
#include "apps/desktop/core/tests/sound_peers.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "testing/fake_account_server.hpp"
#include "testing/fake_soniox.hpp"

namespace vx::desktop::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The one account on the fake server: tokens are issued and balances set under this name, so they
// all have to use the same text.
constexpr const char* user = "ann";

// Builds the exact reply of a failed command. Dumping the text through the JSON library adds the
// quotes and escapes, so an expected message may itself contain quotation marks. Replies are
// compared as whole strings, so key order and the lack of spaces matter.
std::string rejected(const std::string& text) { return R"({"ok":false,"error":)" + nlohmann::json(text).dump() + "}"; }

// A runtime for the requests' tasks; stopped at the end, whatever still waits.
class Runtime {
public:
    // Members are initialised in the order they are declared, so the context and its guard exist
    // before the thread enters run(). The guard counts as outstanding work; without it run() could
    // return before the first task is spawned, and later tasks would wait for ever.
    Runtime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Runtime() {
        // The guard still holds the context open at this point, so join() would block without this
        // stop.
        io_.stop();
        thread_.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        // Blocks the test's thread until the coroutine has ended on the context's thread, and
        // rethrows whatever it threw. Calling this from the context's own thread would wait for
        // itself.
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Steady time plus what the job says it spent, so a job "takes" 70 s at once.
class SteppedClock final : public account::KeeperClock {
public:
    // A job that adds 70 s to the skipped time makes the next reading 70 s later, with no real
    // waiting.
    Clock::time_point now() const override { return Clock::now() + skipped; }
    // The deadline is given in stepped time, while the wrapped clock knows real steady time, so
    // the skipped part is taken off again. With 70 s skipped, a deadline 10 s after now() rings 10
    // real seconds later. An alarm already set is not moved by a later skip.
    std::unique_ptr<Alarm> ring_at(const asio::any_io_executor& executor, Clock::time_point deadline,
                                   std::shared_ptr<base::Doorbell> bell) override {
        return steady->ring_at(executor, deadline - skipped, std::move(bell));
    }
    // Written by the job on the runtime's thread and read by the test after the run has returned,
    // so the wait on the future orders the two without a lock.
    Clock::duration skipped{};
    std::shared_ptr<account::KeeperClock> steady = account::steady_keeper_clock();
};

// A 440 Hz mono tone. The length is seconds times rate, cut to a whole number: 5 s at 16 kHz gives
// 80,000 samples.
std::vector<float> sine(float amplitude, double seconds, std::uint32_t rate) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = amplitude * std::sin(static_cast<float>(i) * 2.0f * 3.14159265f * 440.0f / static_cast<float>(rate));
    }
    return out;
}

// ---- pure pieces ----

TEST(SoundTestPieces, UsedSecondsAreRoundedUpAndCappedAtTheGrant) {
    // The columns are elapsed seconds, granted seconds and the seconds to report. 4.2 becomes 5
    // and 0.001 becomes 1, while 70 stops at the 60 granted. NaN and negative times count as
    // nothing used. 1e300 does not fit a 64-bit integer, so the cap has to come before the
    // conversion.
    const std::tuple<double, std::int64_t, std::int64_t> rows[] = {
        {4.2, 60, 5},          {70.0, 60, 60}, {5.0, 60, 5},    {0.0, 60, 0},
        {std::nan(""), 60, 0}, {-1.0, 60, 0},  {1e300, 60, 60}, {0.001, 60, 1},
    };
    for (const auto& [elapsed, granted, used] : rows) EXPECT_EQ(lease_used_seconds(elapsed, granted), used) << elapsed;
}

TEST(SoundTestPieces, RecordingLengthMustBeFinitePositiveAndAtMostAMinute) {
    // The limit itself is allowed, so 60.0 passes below while 60.5 is refused here. NaN needs care
    // of its own, because every ordered comparison with it is false.
    for (const float bad : {std::nanf(""), -1.0f, 0.0f, 1e9f, 60.5f, INFINITY}) {
        EXPECT_TRUE(recording_seconds_refusal(bad).has_value()) << bad;
    }
    for (const float good : {0.1f, 5.0f, 60.0f}) EXPECT_FALSE(recording_seconds_refusal(good).has_value()) << good;
}

TEST(SoundTestPieces, FinalTokensAreSortedIntoOriginalAndTranslation) {
    soniox::SttResponse r;
    auto token = [](std::string text, bool final, std::optional<std::string> status) {
        soniox::Token t;
        t.text = std::move(text);
        t.is_final = final;
        t.translation_status = std::move(status);
        return t;
    };
    // Three rules meet in this list. The markers in angle brackets are dropped even when final,
    // and even when labelled as translation; a token that is not final is dropped; status "none"
    // goes with the original. That leaves "Hel", "lo" and "!" on one side and " Bonjour", with its
    // leading space kept, on the other.
    r.tokens = {token("Hel", true, "original"),
                token("lo", true, "original"),
                token("<end>", true, std::nullopt),
                token(" Bonjour", true, "translation"),
                token("ignored", false, "original"),
                token("<fin>", true, "translation"),
                token("!", true, "none")};
    Transcript t;
    collect_final_tokens(r, t);
    EXPECT_EQ(t.original, "Hello!");
    EXPECT_EQ(t.translation, " Bonjour");
}

TEST(SoundTestPieces, NothingHeardMeansNothingRecognisedNotAnEmptyTranslation) {
    // The original alone decides. A translation without an original still counts as nothing heard,
    // and an original without a translation counts as something recognised.
    EXPECT_TRUE(nothing_recognised({"", ""}));
    EXPECT_TRUE(nothing_recognised({"", "stray"}));
    EXPECT_FALSE(nothing_recognised({"你好", ""}));
    EXPECT_FALSE(nothing_recognised({"你好", "hello"}));
}

TEST(SoundTestPieces, SpeedIsBounded) {
    // The range runs from 0.7 to 1.3 and values inside it pass unchanged. NaN would slip through a
    // plain clamp, since its comparisons are false, so it is expected to fall back to normal
    // speed.
    EXPECT_EQ(bounded_speed(2.0f), 1.3f);
    EXPECT_EQ(bounded_speed(0.5f), 0.7f);
    EXPECT_EQ(bounded_speed(1.15f), 1.15f);
    EXPECT_EQ(bounded_speed(std::nanf("")), 1.0f);
}

TEST(SoundTestPieces, OpenableTargets) {
    const auto folder = std::filesystem::temp_directory_path();
    // A web address comes back exactly as given, and its scheme is matched without regard to case.
    EXPECT_EQ(openable_uri("https://vexorandel.app/help?x=1"), "https://vexorandel.app/help?x=1");
    EXPECT_EQ(openable_uri("HTTP://example.org"), "HTTP://example.org");
    // A folder becomes a file URI of its canonical path, so symbolic links in the temporary
    // directory's path are resolved before the comparison.
    EXPECT_EQ(openable_uri(folder.string()), "file://" + std::filesystem::canonical(folder).string());
    // Each row pins the reason as well as the refusal: a scheme or form that is not accepted, a
    // folder that does not exist, a path that exists but is a file, and a web address with no host
    // or with a space in it.
    const std::pair<const char*, const char*> refused[] = {
        {"file:///bin/sh", "只能打开 http(s) 网址或本机已有的文件夹"},
        {"javascript:alert(1)", "只能打开 http(s) 网址或本机已有的文件夹"},
        {"docs/readme", "只能打开 http(s) 网址或本机已有的文件夹"},
        {"", "只能打开 http(s) 网址或本机已有的文件夹"},
        {"/no/such/folder", R"(文件夹不存在："/no/such/folder")"},
        {"/bin/sh", R"(这不是文件夹，无法打开："/bin/sh")"},
        {"https://", "网址不完整或含有空白字符，无法打开"},
        {"https://a b", "网址不完整或含有空白字符，无法打开"},
    };
    for (const auto& [url, text] : refused) {
        const auto r = openable_uri(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().text(), text) << url;
    }
    // A page's megabytes of path come back as a short quoted prefix.
    const auto long_path = openable_uri("/" + std::string(20 << 20, 'p'));
    ASSERT_FALSE(long_path);
    // The quoted part keeps 160 characters, the slash and 159 letters. The count in brackets is
    // that of the whole path: 20 × 1,048,576 letters plus the slash, 20,971,521 bytes.
    EXPECT_EQ(long_path.error().text(),
              "文件夹不存在：\"/" + std::string(159, 'p') + "\u2026\" (" + std::to_string((20 << 20) + 1) + " bytes)");
}

// ---- one-shot requests against the fake speech service ----

// The fake service refusing recognition audio fed more than a second ahead of real time.
fake::FakeSpeechServer::Options realtime_service() {
    fake::FakeSpeechServer::Options o;
    o.realtime_lead = 1s;
    return o;
}

// Each test gets a speech service of its own, so connection indexes start at 0. The runtime is
// declared last and therefore destroyed first, which joins its thread before the service goes
// away.
class OneShot : public ::testing::Test {
protected:
    void SetUp() override { speech = std::make_unique<fake::FakeSpeechServer>(realtime_service()); }
    // Sets the two addresses and leaves the limits at their defaults, so a test overrides just the
    // one it is about.
    OneShotOptions options() const {
        OneShotOptions o;
        o.tts_url = speech->tts_url();
        o.stt_url = speech->stt_url();
        return o;
    }
    // Collects the opening message of each synthesis connection, in the service's connection
    // order, to compare with the calls that caused them.
    std::vector<nlohmann::json> tts_starts() const {
        std::vector<nlohmann::json> out;
        for (const auto& c : speech->connections()) {
            // A connection that has sent nothing yet has no first frame, and front() on an empty
            // list is undefined.
            if (c.path != "/tts-websocket" || c.frames.empty()) continue;
            out.push_back(nlohmann::json::parse(c.frames.front().data));
        }
        return out;
    }

    std::unique_ptr<fake::FakeSpeechServer> speech;
    Runtime runtime;
};

TEST_F(OneShot, SynthesisBoundsTheSpeedUsesTheRateAndStartsStreamOneEachTime) {
    // Each pair is the speed asked for and the speed that must go over the wire. The last one lies
    // within the range and stays as it is.
    const std::pair<float, double> speeds[] = {{2.0f, 1.3}, {0.5f, 0.7}, {1.15f, 1.15}};
    for (const auto& [speed, sent] : speeds) {
        auto samples = runtime.run(
            synthesize_once(base::Secret("test-key"), "en", "Adrian", "hello there", speed, 16000, options()));
        ASSERT_TRUE(samples) << samples.error().one_line();
        // The fake speaks 10 ms per character: 11 characters at 16 kHz.
        EXPECT_NEAR(static_cast<double>(samples->size()), 0.11 * 16000, 16.0);
    }
    const auto starts = tts_starts();
    // Three calls make three connections: none is shared between calls, and none was opened a
    // second time.
    ASSERT_EQ(starts.size(), 3u);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // The stream number starts over because each call has its own connection, so the same id
        // cannot clash.
        EXPECT_EQ(starts[i]["stream_id"], "vx-1");
        EXPECT_EQ(starts[i]["sample_rate"], 16000);
        // The speed starts as a float, and 1.3f is not exactly 1.3 as a double, hence the
        // tolerance.
        EXPECT_NEAR(starts[i]["speed"].get<double>(), speeds[i].second, 1e-6);
    }
}

TEST_F(OneShot, ServiceErrorsReachTheCallerAsTheirText) {
    fake::FakeSpeechServer::Faults faults;
    // Both faults are set at once, as each concerns a different kind of connection: the synthesis
    // below meets the 402 and the transcription the 503.
    faults.tts_error = std::pair<std::int64_t, std::string>{402, "no credit"};
    faults.stt_error_after_config = std::pair<std::int64_t, std::string>{503, "overloaded"};
    speech->set_faults(faults);
    auto spoken = runtime.run(synthesize_once(base::Secret("test-key"), "en", "Adrian", "hi", 1.0f, 48000, options()));
    ASSERT_FALSE(spoken);
    EXPECT_EQ(spoken.error().one_line(), "Soniox TTS error 402: no credit");
    auto heard =
        runtime.run(transcribe_once(base::Secret("test-key"), sine(0.5f, 0.5, 16000), "en", "zh", {}, options()));
    ASSERT_FALSE(heard);
    EXPECT_EQ(heard.error().one_line(), "Soniox STT error 503: overloaded");
}

// The service cannot continue the synthesis connection (503): a new socket carries the text again and
// the sentence is spoken; when the new sockets meet the same, the caller hears why at once instead of
// waiting out the synthesis limit.
TEST_F(OneShot, ASynthesisTheServiceCannotContinueGoesOnOnANewSocketOrFailsAtOnce) {
    struct Row {
        const char* name;
        std::size_t interrupted;  // connections the service gives up
        bool spoken;
    };
    // With one connection given up, the second socket carries the text and the call succeeds.
    // Three given up are enough to make the whole call fail with the service's own message.
    for (const Row row : {Row{"once", 1, true}, Row{"every time", 3, false}}) {
        SCOPED_TRACE(row.name);
        fake::FakeSpeechServer::Faults faults;
        faults.tts_cannot_continue_connections = row.interrupted;
        speech->set_faults(faults);
        auto o = options();
        // Far above the 5 s bound checked below, so a call that sat waiting for this limit would
        // fail the test.
        o.synthesis_limit = 20s;
        const auto start = Clock::now();
        auto spoken = runtime.run(synthesize_once(base::Secret("test-key"), "en", "Adrian", "hello", 1.0f, 48000, o));
        EXPECT_LT(Clock::now() - start, 5s);
        if (row.spoken) {
            ASSERT_TRUE(spoken) << spoken.error().one_line();
            // Five characters at 10 ms each are 0.05 s, or 2,400 samples at 48 kHz. Sending the
            // text again must not leave the sentence in the result twice.
            EXPECT_NEAR(static_cast<double>(spoken->size()), 0.05 * 48000, 48.0);
        } else {
            ASSERT_FALSE(spoken);
            EXPECT_EQ(spoken.error().one_line(),
                      "Soniox TTS error 503: Cannot continue request (code 1). Please restart the request.");
        }
    }
}

TEST_F(OneShot, TranscriptionFeedsChunksInRealTimeAndCollectsTheFinals) {
    const auto start = Clock::now();
    auto heard =
        runtime.run(transcribe_once(base::Secret("test-key"), sine(0.5f, 5.0, 16000), "en", "zh", {}, options()));
    const auto took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(heard) << heard.error().one_line();
    EXPECT_FALSE(heard->original.empty());
    EXPECT_FALSE(heard->translation.empty());
    EXPECT_TRUE(heard->translation.starts_with("translation")) << heard->translation;
    // The service is new for this test and this is its first request, so index 0 is the
    // transcription.
    const auto c = speech->connection(0);
    ASSERT_TRUE(c);
    std::vector<fake::FakeSpeechServer::Frame> audio;
    // Keeps the binary frames, which carry the sound. The configuration and the empty end mark are
    // text frames and would upset the count of chunks.
    for (const auto& f : c->frames) {
        if (!f.text) audio.push_back(f);
    }
    ASSERT_EQ(audio.size(), 35u);  // 160,000 bytes of speech and 64,000 of silence in 6,400-byte chunks
    // The last chunk is left out because it alone may be shorter. Here the 224,000 bytes divide
    // evenly into 35.
    for (std::size_t i = 0; i + 1 < audio.size(); ++i) EXPECT_EQ(audio[i].data.size(), 6400u);
    const auto spread = std::chrono::duration<double>(audio.back().at - audio.front().at).count();
    std::printf("35 chunks sent over %.3f s; the request took %.3f s\n", spread, took);
    // The 34 periods come to 6.8 s; the bound leaves 0.3 s for a first chunk that arrived late.
    EXPECT_GE(spread, 6.5);  // 34 periods of 200 ms between the first and the last chunk: real time
    // Never ahead of real time: chunk n (200 ms each) arrives no sooner than about 200 ms × n after the
    // first (a first chunk held up on its way may make the next ones look a little early).
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // Chunk 10, for example, may not arrive before 1.85 s. The slack of 150 ms is less than
        // one period, so a chunk sent a whole period early is still caught.
        EXPECT_GE(audio[i].at - audio.front().at, 200ms * static_cast<long>(i) - 150ms) << "chunk " << i;
    }
    EXPECT_EQ(c->frames.back().data, "");  // the end mark
}

TEST_F(OneShot, TranscriptionOfNothingStillSendsTheSilence) {
    // An empty recording is valid input and gives an empty transcript, not an error.
    auto heard = runtime.run(transcribe_once(base::Secret("test-key"), {}, "en", "zh", {}, options()));
    ASSERT_TRUE(heard) << heard.error().one_line();
    EXPECT_EQ(heard->original, "");
    EXPECT_EQ(heard->translation, "");
    std::size_t chunks = 0;
    const auto connection = speech->connection(0);  // named: a range-for would not keep a temporary alive
    ASSERT_TRUE(connection);
    for (const auto& f : connection->frames) chunks += f.text ? 0 : 1;
    // The silence after the speech is 64,000 bytes, which is 2 s of 16-bit sound at 16 kHz, and
    // 64,000 / 6,400 = 10 chunks.
    EXPECT_EQ(chunks, 10u);
}

TEST_F(OneShot, TranscriptionReturnsWhatItHasAtTheDeadline) {
    fake::FakeSpeechServer::Faults faults;
    // The service stops taking in what it is sent, so no final token comes back and the deadline
    // has to end the request.
    faults.stop_reading = true;
    speech->set_faults(faults);
    auto o = options();
    o.transcription_deadline = 1s;
    // One second of speech is 5 chunks and the silence another 10. Sending them takes 15 × 50 ms =
    // 0.75 s, and the deadline of 1 s is counted from there.
    o.chunk_period = 50ms;  // 15 chunks: the deadline falls 1.75 s after the start
    const auto start = Clock::now();
    auto heard = runtime.run(transcribe_once(base::Secret("test-key"), sine(0.5f, 1.0, 16000), "en", "zh", {}, o));
    const auto took = Clock::now() - start;
    // Running out of time is not an error for a transcription: the caller gets the finals
    // collected so far, here none.
    ASSERT_TRUE(heard) << heard.error().one_line();
    EXPECT_EQ(heard->original, "");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
}

TEST_F(OneShot, AStalledSynthesisFailsAtItsLimit) {
    fake::FakeSpeechServer::Faults faults;
    faults.stop_reading = true;
    speech->set_faults(faults);
    auto o = options();
    o.synthesis_limit = 1s;
    auto spoken = runtime.run(synthesize_once(base::Secret("test-key"), "en", "Adrian", "hi", 1.0f, 48000, o));
    // Unlike a transcription at its deadline, a synthesis that runs out of time is an error, and
    // the message names the limit that was set.
    ASSERT_FALSE(spoken);
    EXPECT_EQ(spoken.error().one_line(), "speech synthesis did not finish within 1 s");
}

// ---- leases against the fake account server ----

class Leases : public ::testing::Test {
protected:
    void SetUp() override {
        fake::FakeServerOptions o;
        o.users = {{user, "password1", 3600, false}};
        // The grant that caps the reported seconds: a job of 70 s is charged 60.
        o.lease_seconds = 60;
        auto server = fake::FakeAccountServer::start(o);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // null server.
        ASSERT_TRUE(server) << server.error().one_line();
        accounts = std::move(*server);
        token = base::Secret(accounts->issue_token(user));
        clock = std::make_shared<SteppedClock>();
    }

    // Runs a job that seems to take the given time and then either answers 7 or fails. The error
    // type tells a refusal by the account server from a failure of the job itself.
    std::expected<int, LeaseRunError> run(std::chrono::milliseconds spent, bool fail) {
        // A lambda coroutine reads its captures from the closure object, not from its own frame,
        // so the closure has to stay alive until the job has finished.
        LeaseJob<int> job = [this, spent, fail](account::LeaseKeys keys) -> asio::awaitable<base::Result<int>> {
            EXPECT_FALSE(keys.stt.empty());
            // Moves the clock on instead of sleeping. It happens on both outcomes, so an unmoved
            // clock later proves that the job did not run.
            clock->skipped += spent;
            if (fail) co_return base::fail("the job failed");
            co_return 7;
        };
        LeaseRunOptions options;
        // The same clock goes to the lease code, which is how the skipped time ends up in the
        // seconds it reports.
        options.clock = clock;
        return runtime.run(
            run_with_lease<int>(account::new_billing_client(accounts->url()), token, std::move(job), options));
    }

    std::unique_ptr<fake::FakeAccountServer> accounts;
    base::Secret token;
    std::shared_ptr<SteppedClock> clock;
    // Declared last, so its thread is joined before the clock and the account server that its
    // tasks use are destroyed.
    Runtime runtime;
};

TEST_F(Leases, EachRunTakesItsOwnLeaseAndFinishesItOnceWithTheRoundedUpSeconds) {
    EXPECT_EQ(run(4200ms, false), 7);
    // A failing job still has to finish its lease. Its 70 s exceed the grant, so 60 are reported
    // below.
    const auto failed = run(70s, true);
    ASSERT_FALSE(failed);
    // The error holds either a billing error or the job's own; this check makes the std::get on
    // the next line valid.
    ASSERT_FALSE(failed.error().billing());
    EXPECT_EQ(std::get<base::Error>(failed.error().error).text(), "the job failed");
    const auto leases = accounts->leases();
    ASSERT_EQ(leases.size(), 2u);
    EXPECT_EQ(leases[0].used, 5);
    EXPECT_EQ(leases[1].used, 60);
    for (const auto& lease : leases) {
        // A count of exactly one rules out both a lease left open and one finished twice.
        EXPECT_EQ(lease.finish_count, 1);
        EXPECT_TRUE(lease.end_session);
    }
    EXPECT_NE(leases[0].session_id, leases[1].session_id);
    for (const auto& request : accounts->requests()) {
        if (request.route == fake::Route::lease) {
            // No earlier session is named in the request, which fits the different session ids
            // above: each run starts its own.
            EXPECT_EQ(nlohmann::json::parse(request.body)["sessionId"], nullptr);
        }
    }
}

TEST_F(Leases, ARefusedLeaseRunsNoJobAndFinishesNothing) {
    accounts->set_balance(user, 0);
    const auto refused = run(1s, false);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().billing());
    EXPECT_EQ(std::get<account::BillingError>(refused.error().error).text(), "insufficient_balance");
    // The job moves the clock whatever its outcome, so a clock still at zero shows that it was not
    // started.
    EXPECT_EQ(clock->skipped, Clock::duration{});
    EXPECT_TRUE(accounts->leases().empty());
}

// ---- the commands, end to end ----

class SoundCommands : public ::testing::Test {
protected:
    // One sound daemon serves all tests of the suite, while the two servers and the app are made
    // anew for each test.
    static void SetUpTestSuite() { daemon = start_sound_peers(); }
    static void TearDownTestSuite() { daemon.reset(); }

    void SetUp() override {
        // If the daemon did not start, each test stops here instead of running without sound
        // devices.
        ASSERT_TRUE(daemon);
        ::unsetenv("VEXORANDEL_MINE_INPUT");
        // Both servers have to be up before the app is made: their addresses go into the
        // environment and the app's options, and the sign-in token comes from the account server.
        speech = std::make_unique<fake::FakeSpeechServer>(realtime_service());
        ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
        ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
        fake::FakeServerOptions o;
        o.users = {{user, "password1", 3600, false}};
        o.lease_key = "test-key";  // what the fake speech service expects
        auto server = fake::FakeAccountServer::start(o);
        ASSERT_TRUE(server) << server.error().one_line();
        accounts = std::move(*server);
        make_app(true);
    }
    void TearDown() override {
        // The app goes first, so that nothing of it still talks to a server that is being
        // destroyed.
        t = TestApp();
        accounts.reset();
        speech.reset();
    }

    // May be called again within a test to replace the app, for instance by one that is signed
    // out. The servers and the environment stay as they are.
    void make_app(bool signed_in) {
        TestAppOptions options;
        // With both devices chosen by id, the tests do not depend on the daemon's default devices.
        options.settings.headphones_id = headphones;
        options.settings.mic_id = microphone;
        options.billing = account::new_billing_client(accounts->url());
        // The sign-in is put into the store before the app is built, in the form in which the app
        // remembers one. Left out, the app starts signed out.
        if (signed_in) options.store->entry = remembered_text({user, base::Secret(accounts->issue_token(user))});
        AppPorts ports;
        ports.opener = opener;
        // Destroys the old app before the new one is built. With the assignment below alone, both
        // would exist for a moment.
        t = TestApp();
        t = make_test_app(std::move(options), std::move(ports));
    }

    // Counts the requests on the lease route, whatever came of them, whereas the server's list of
    // leases stays empty after a refusal.
    std::size_t lease_requests() const {
        std::size_t n = 0;
        for (const auto& r : accounts->requests()) n += r.route == fake::Route::lease ? 1 : 0;
        return n;
    }

    // For commands that ran their job: one lease, finished once, its session ended. At least one
    // second is charged because any time used is rounded up.
    void expect_one_finished_lease() {
        const auto leases = accounts->leases();
        ASSERT_EQ(leases.size(), 1u);
        EXPECT_EQ(leases[0].finish_count, 1);
        EXPECT_TRUE(leases[0].end_session);
        EXPECT_GE(leases[0].used, 1);
    }

    static inline std::unique_ptr<vx::test::PulseDaemon> daemon;
    // Shared with the app through its ports, so the test can read afterwards what was handed to
    // the desktop.
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::unique_ptr<fake::FakeSpeechServer> speech;
    std::unique_ptr<fake::FakeAccountServer> accounts;
    TestApp t;
};

TEST_F(SoundCommands, TheirSideTestIsRecognisedTranslatedAndHeardOnTheHeadphones) {
    auto settings = settings_snapshot(t.state());
    settings.their_auto_detect = true;  // the test still names the language it speaks
    {
        std::lock_guard lock(t.state().settings_mutex);
        t.state().settings = settings;
    }
    // Recording has to start before the call, because the translation is played while the command
    // runs.
    MonitorRecording heard;
    // Parsed with the ordered type, since the check on the first key below needs the order in
    // which the reply was written.
    const auto reply = nlohmann::ordered_json::parse(t.call("sound_test_theirs"));
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const auto& value = reply["value"];
    EXPECT_EQ(value.begin().key(), "original");
    EXPECT_TRUE(value["original"].get<std::string>().starts_with("speech")) << value.dump();
    EXPECT_TRUE(value["translation"].get<std::string>().starts_with("translation")) << value.dump();
    EXPECT_GT(analyse(heard.wait_for_silence_after_sound()).peak, 0.05f);
    expect_one_finished_lease();
    // Two syntheses (the sample sentence at 16 kHz, the translation at 48 kHz) and one recognition.
    std::vector<std::string> paths;
    for (const auto& c : speech->connections()) paths.push_back(c.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/tts-websocket", "/transcribe-websocket", "/tts-websocket"}));
    const auto config = nlohmann::json::parse(speech->connection(1)->frames.front().data);
    // A single hint, although automatic detection was switched on above: the sample sentence's
    // language is known.
    EXPECT_EQ(config["language_hints"], nlohmann::json::array({"en"}));
    EXPECT_EQ(config["translation"]["target_language"], "zh");
    EXPECT_EQ(nlohmann::json::parse(speech->connection(0)->frames.front().data)["sample_rate"], 16000);
    EXPECT_EQ(nlohmann::json::parse(speech->connection(2)->frames.front().data)["sample_rate"], 48000);
}

TEST_F(SoundCommands, TheModelsNamedByTheAccountServerReachTheSpeechService) {
    // The service has retired the built-in catalog's models; only the server knows the new names.
    auto o = realtime_service();
    o.stt_models = {"stt-rt-v7"};
    o.tts_models = {"tts-rt-v3"};
    // Replaces the service that SetUp started, at new addresses. The app is not made again, so it
    // has to pick them up from the environment at its next call.
    speech = std::make_unique<fake::FakeSpeechServer>(o);
    ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
    ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);

    const auto refused = nlohmann::json::parse(t.call("sound_test_theirs"));
    ASSERT_FALSE(refused["ok"].get<bool>()) << "an older server names no model: the catalog's is asked for";
    EXPECT_NE(refused["error"].get<std::string>().find("Invalid model specified."), std::string::npos)
        << refused.dump();

    accounts->set_speech_models("stt-rt-v7", "tts-rt-v3");
    // The refused attempt left connections of its own, so the next check counts from here.
    const auto before = speech->connections().size();
    const auto reply = nlohmann::json::parse(t.call("sound_test_theirs"));
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    const auto connections = speech->connections();
    // One full test needs three connections: the sample sentence, its recognition and the spoken
    // translation.
    ASSERT_EQ(connections.size(), before + 3);
    for (std::size_t i = before; i < connections.size(); ++i) {
        const auto first = nlohmann::json::parse(connections[i].frames.front().data);
        EXPECT_EQ(first["model"], connections[i].path == "/tts-websocket" ? "tts-rt-v3" : "stt-rt-v7");
    }
}

TEST_F(SoundCommands, MyVoiceTestRecordsTheMicrophoneAndAnswersItsTranslation) {
    std::atomic<bool> feeding{true};
    // Plays half-second tones one after another, so the 2.5 s recording finds sound whenever it
    // begins. A failed assertion in here leaves the lambda, not the test.
    std::thread feeder([&] {
        const auto voice = sine(0.5f, 0.5, 48000);
        while (feeding) ASSERT_TRUE(play_samples(feed_sink, 48000, voice, {.server = {}, .tail = 0ms}));
    });
    const auto reply = nlohmann::json::parse(t.call("sound_test_mine", {{"seconds", 2.5}}));
    // Stopped and joined before the first ASSERT: leaving the test with a joinable thread would
    // end the whole program.
    feeding = false;
    feeder.join();
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_TRUE(reply["value"]["translation"].get<std::string>().starts_with("translation")) << reply.dump();
    expect_one_finished_lease();
}

TEST_F(SoundCommands, ASilentMicrophoneAsksForASentenceInMyLanguage) {
    // Nothing is fed to the microphone here. The lease is taken all the same, so it still has to
    // be finished and is charged at least one second.
    EXPECT_EQ(t.call("sound_test_mine", {{"seconds", 0.5}}), rejected("没有听到说话声，请对着麦克风说一句中文后重试"));
    expect_one_finished_lease();
}

TEST_F(SoundCommands, WithoutASignInNothingIsAskedOfTheServer) {
    make_app(false);
    // Forgets what reached the server during set-up, so the check for no requests at the end
    // covers these three calls alone.
    accounts->clear_requests();
    EXPECT_EQ(t.call("sound_test_theirs"), rejected(not_signed_in_text));
    EXPECT_EQ(t.call("preview_voice", {{"language", "en"}, {"voice", "Adrian"}, {"speed", 1.0}}),
              rejected(not_signed_in_text));
    // Told at once, not after speaking into the microphone for nothing.
    const auto start = Clock::now();
    EXPECT_EQ(t.call("sound_test_mine", {{"seconds", 5.0}}), rejected(not_signed_in_text));
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(accounts->requests().empty());
    EXPECT_TRUE(speech->connections().empty());
}

TEST_F(SoundCommands, WithoutBalanceTheMicrophoneTestSaysSoBeforeItRecords) {
    accounts->set_balance(user, 0);
    const auto start = Clock::now();
    EXPECT_EQ(t.call("sound_test_mine", {{"seconds", 5.0}}),
              rejected(account_error_message(account::BillingError::refused("insufficient_balance"))));
    // Less than the 5 s asked for, so a command that recorded first would break this bound.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(accounts->leases().empty());
    EXPECT_TRUE(speech->connections().empty());
}

TEST_F(SoundCommands, ARecordingLengthOutOfRangeIsRefusedBeforeAnything) {
    for (const double seconds : {std::nan(""), -1.0, 1e9}) {
        // The refusal text does not depend on the value, so the one for -1 serves for all three.
        EXPECT_EQ(t.call("sound_test_mine", {{"seconds", seconds}}), rejected(*recording_seconds_refusal(-1.0f)))
            << seconds;
    }
    EXPECT_EQ(lease_requests(), 0u);
}

TEST_F(SoundCommands, PreviewSpeaksAtABoundedSpeedOnTheHeadphones) {
    MonitorRecording heard;
    EXPECT_EQ(t.call("preview_voice", {{"language", "xx"}, {"voice", "Nova"}, {"speed", 2.0}}),
              R"({"ok":true,"value":null})");
    EXPECT_GT(analyse(heard.wait_for_silence_after_sound()).peak, 0.05f);
    // The speed of 2.0 is bounded to 1.3, while the unfamiliar language "xx" and the voice pass
    // through unchanged.
    const auto start = nlohmann::json::parse(speech->connection(0)->frames.front().data);
    EXPECT_NEAR(start["speed"].get<double>(), 1.3, 1e-6);
    EXPECT_EQ(start["voice"], "Nova");
    EXPECT_EQ(start["language"], "xx");
    EXPECT_EQ(start["sample_rate"], 48000);
    expect_one_finished_lease();
}

TEST_F(SoundCommands, TwoPreviewsAtOnceEachTakeAndFinishTheirOwnLease) {
    const nlohmann::json args = {{"language", "en"}, {"voice", "Adrian"}, {"speed", 1.0}};
    // The explicit launch policy matters: a deferred task would not start until get(), and the two
    // previews would run one after the other.
    auto first = std::async(std::launch::async, [&] { return t.call("preview_voice", args); });
    auto second = std::async(std::launch::async, [&] { return t.call("preview_voice", args); });
    EXPECT_EQ(first.get(), R"({"ok":true,"value":null})");
    EXPECT_EQ(second.get(), R"({"ok":true,"value":null})");
    const auto leases = accounts->leases();
    ASSERT_EQ(leases.size(), 2u);
    // Different sessions mean that ending one preview's lease cannot end the other's.
    EXPECT_NE(leases[0].session_id, leases[1].session_id);
    for (const auto& lease : leases) EXPECT_EQ(lease.finish_count, 1);
}

TEST_F(SoundCommands, ARefusedLeaseGivesTheAccountText) {
    accounts->set_balance(user, 0);
    const auto reply = nlohmann::json::parse(t.call("sound_test_theirs"));
    ASSERT_FALSE(reply["ok"].get<bool>());
    EXPECT_EQ(reply["error"], account_error_message(account::BillingError::refused("insufficient_balance")));
    EXPECT_TRUE(accounts->leases().empty());
    EXPECT_TRUE(speech->connections().empty());
}

TEST_F(SoundCommands, OpenUrlHandsOnlyCheckedTargetsToTheDesktop) {
    const auto folder = std::filesystem::temp_directory_path();
    EXPECT_EQ(t.call("open_url", {{"url", "https://vexorandel.app/"}}), R"({"ok":true,"value":null})");
    EXPECT_EQ(t.call("open_url", {{"url", folder.string()}}), R"({"ok":true,"value":null})");
    for (const auto* url : {"file:///bin/sh", "javascript:alert(1)", "/no/such/folder", "relative/path"}) {
        const auto reply = nlohmann::json::parse(t.call("open_url", {{"url", url}}));
        EXPECT_FALSE(reply["ok"].get<bool>()) << url;
        // The page must see the same reason that the check itself gives, not a general failure
        // text.
        EXPECT_EQ(reply["error"], openable_uri(url).error().text());
    }
    // The list holds the two accepted targets in call order, so none of the four refused ones
    // reached the opener.
    EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://vexorandel.app/",
                                                        "file://" + std::filesystem::canonical(folder).string()}));
    // The app built next takes its opener from this member, so it gets a null one and has to
    // answer with an error.
    opener.reset();
    make_app(true);  // no opener port
    EXPECT_EQ(t.call("open_url", {{"url", "https://vexorandel.app/"}}), rejected("此环境无法打开链接或文件夹"));
}

TEST_F(SoundCommands, AboutBoxAndMicrophonePermission) {
    const auto info = nlohmann::ordered_json::parse(t.call("app_info"))["value"];
    EXPECT_EQ(info.begin().key(), "version");
    EXPECT_EQ(info["version"], "0.1.0");
    const auto notices = info["notices"].get<std::string>();
    EXPECT_NE(notices.find("## libpulse0"), std::string::npos);
    EXPECT_NE(notices.find("## libfmt9"), std::string::npos);
    // Header-only libraries by their names, not as -dev packages; no empty licence list.
    EXPECT_NE(notices.find("## Boost 1.81\n"), std::string::npos);
    EXPECT_EQ(notices.find("## libboost1.81-dev"), std::string::npos);
    EXPECT_EQ(notices.find("## nlohmann-json3-dev"), std::string::npos);
    EXPECT_EQ(notices.find("Licences: ."), std::string::npos);
    EXPECT_EQ(t.call("request_mic_permission"), R"({"ok":true,"value":true})");
    EXPECT_EQ(t.call("mic_permission"), R"({"ok":true,"value":"granted"})");
}

}  // namespace
}  // namespace vx::desktop::test
