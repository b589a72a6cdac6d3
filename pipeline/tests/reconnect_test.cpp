/*
 * Pins the waits between connection attempts and decides which errors end the attempts. The two
 * backoffs are driven by hand: each next_delay() stands for one more failure and succeeded()
 * starts the sequence again, so no test sleeps. The last test sorts error texts into refused
 * requests and the rest, then checks what the user is told about a refusal.
 */
#include "pipeline/reconnect.hpp"

#include "soniox/stt_config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vx::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectBackoff, DoublesFromTheFirstDelayOfEachKindUpToTheCapAndStartsAgainAfterASuccess) {
    ReconnectBackoff backoff{Timings{}};
    std::vector<long> delays;
    for (int i = 0; i < 7; ++i) delays.push_back(backoff.next_delay(false).count());
    // Six doublings from 2000 ms would give 64000 at the sixth wait, so it is cut to 60000, and
    // the seventh shows that it stays there.
    EXPECT_EQ(delays, (std::vector<long>{2000, 4000, 8000, 16000, 32000, 60000, 60000}));

    backoff.succeeded();
    EXPECT_EQ(backoff.next_delay(true), 5s) << "the first delay after an authorisation failure stays 5 s";
    EXPECT_EQ(backoff.next_delay(true), 10s);
    // The two authorisation failures before this one already count, so the ordinary 2 s base is
    // doubled twice: 2, 4, 8. The kind picks the base, the shared count picks the power.
    EXPECT_EQ(backoff.next_delay(false), 8s) << "failures in a row count whatever their kind";
    backoff.succeeded();
    EXPECT_EQ(backoff.next_delay(false), 2s);

    // About 60 s apart once it reached the cap: two or three attempts a minute, not thirty.
    ReconnectBackoff storm{Timings{}};
    std::chrono::milliseconds first_minute{0};
    int attempts = 0;
    // The running sum goes 2, 6, 14, 30, 62 s, so the loop ends after five attempts and the limit
    // of 6 leaves one to spare.
    while (first_minute < 60s) {
        first_minute += storm.next_delay(false);
        ++attempts;
    }
    EXPECT_LE(attempts, 6);
}

TEST(ReplaceBackoff, AtOnceTheFirstTimeThenAsTheReconnectionsUntilASuccess) {
    ReplaceBackoff backoff{Timings{}};
    std::vector<long> delays;
    for (int i = 0; i < 4; ++i) delays.push_back(backoff.next_delay().count());
    // The zero wait comes in front of the reconnection sequence and does not use up its first
    // step: the second call still gives 2000 ms.
    EXPECT_EQ(delays, (std::vector<long>{0, 2000, 4000, 8000}));
    backoff.succeeded();
    EXPECT_EQ(backoff.next_delay(), 0ms);
    EXPECT_EQ(backoff.next_delay(), 2s);
}

TEST(RefusedRequests, OnlyARequestRefusedAsItStandsCountsAsPermanent) {
    struct Row {
        const char* name;
        base::Error error;
        bool refused;
        bool context;
    };
    // The number alone decides nothing: a 400 must come in the service's own error wording, even
    // when context has been wrapped around it. Codes 401, 429 and 503 in the same wording stay
    // retryable.
    const Row rows[] = {
        {"unknown recognition model", base::Error("Soniox STT error 400: Invalid model specified."), true, false},
        {"unknown synthesis model", base::Error("Soniox TTS error 400: Invalid model specified."), true, false},
        {"wrapped as the direction reports it",
         base::Error("Soniox STT error 400: bad").context("speech synthesis connection closed"), true, false},
        {"context refused before sending", base::Error(soniox::context_too_large_text(9000)), true, true},
        {"a refused key is retried (the next lease brings another)", base::Error("Soniox STT error 401: Invalid"),
         false, false},
        {"rate limited", base::Error("Soniox TTS error 429: too many"), false, false},
        {"the service in trouble", base::Error("Soniox STT error 503: overloaded"), false, false},
        {"a lost connection", base::Error("speech recognition connection closed"), false, false},
        {"a 400 that is only a number in a text", base::Error("HTTP 400 from the proxy"), false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(soniox::is_refused_request(row.error), row.refused) << row.name;
        EXPECT_EQ(soniox::is_context_too_large(row.error), row.context) << row.name;
    }
    const auto text = refused_request_text(base::Error("Soniox STT error 400: Invalid model specified."));
    // The message must both say that the direction has stopped and keep the service's own reason,
    // since no further attempt will follow to explain it.
    EXPECT_NE(text.find("此方向已停止"), std::string::npos) << text;
    EXPECT_NE(text.find("Invalid model specified."), std::string::npos) << text;
    EXPECT_NE(refused_request_text(base::Error(soniox::context_too_large_text(9000))).find("术语表"),
              std::string::npos);
}

}  // namespace
}  // namespace vx::pipeline
