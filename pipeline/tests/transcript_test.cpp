/*
 * Feeds replies made of tokens to process_stt_tokens, then compares the segment events it queues
 * and the calls it makes to a recording speech object. Segment, counter and speech live in the
 * fixture, so what one reply leaves behind is the starting point of the next. Reading the events
 * drains the queue, so each check sees only what was sent since the previous read.
 */
#include "pipeline/transcript.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vx::pipeline {

// gtest finds this by argument-dependent lookup, which does not search the unnamed namespace
// below, so it has to stay outside it.
void PrintTo(const SegmentEvent& e, std::ostream* os) { *os << to_json(PipelineEvent(e)); }

namespace {

// The status is empty for provisional source words and for the two control tokens, which are told
// apart by their text.
struct TestToken {
    std::string text;
    bool is_final = false;
    std::optional<std::string> translation_status;
};

TestToken original(std::string text) { return {std::move(text), true, "original"}; }
TestToken partial(std::string text) { return {std::move(text), false, std::nullopt}; }
TestToken translated(std::string text) { return {std::move(text), true, "translation"}; }
TestToken translated_partial(std::string text) { return {std::move(text), false, "translation"}; }
TestToken end_token() { return {"<end>", true, std::nullopt}; }
TestToken fin_token() { return {"<fin>", true, std::nullopt}; }

// Records what reaches synthesis: "open #n" and "#n <text>" / "#n <text> END".
class RecordingSpeech : public SpeechRequests {
public:
    base::Status open_stream() override {
        // A failed open changes neither the number nor the queue and records no call.
        if (fail_open) return base::fail("TTS connection closed");
        pending.push_back(++opened);
        calls.push_back("open #" + std::to_string(opened));
        return {};
    }
    bool has_pending_streams() const override { return !pending.empty(); }
    // Text goes to the back of the queue, the stream opened last. An end marker with empty text is
    // recorded with two spaces, as in "#1  END".
    base::Status send_to_newest(std::string_view text, bool text_end) override {
        if (pending.empty()) {
            ADD_FAILURE() << "sent to an empty stream queue";
            return base::fail("no stream");
        }
        if (fail_send) return base::fail("TTS connection closed");
        calls.push_back("#" + std::to_string(pending.back()) + " " + std::string(text) + (text_end ? " END" : ""));
        return {};
    }

    // Nothing here removes a stream by itself; a test clears the queue to act out streams that
    // have ended.
    std::deque<int> pending;
    std::vector<std::string> calls;
    int opened = 0;
    bool fail_open = false;
    bool fail_send = false;
};

class Transcript : public ::testing::Test {
protected:
    // Handles one reply and leaves segment and counter changed for the next call.
    base::Status reply(const std::vector<TestToken>& tokens) {
        return process_stt_tokens(sender, Side::theirs, tokens, segment, counter, speech);
    }
    std::vector<SegmentEvent> events() {
        std::vector<SegmentEvent> out;
        while (auto e = receiver.try_pop()) out.push_back(std::get<SegmentEvent>(*e));
        return out;
    }
    static SegmentEvent seg(std::uint64_t id, std::string o, std::string p, std::string t, bool done = false) {
        return SegmentEvent{Side::theirs, id, std::move(o), std::move(p), std::move(t), done};
    }

    std::pair<EventSender, EventReceiver> queue = base::make_queue<PipelineEvent>();
    // Refers into the pair above, which must be declared first because members are initialised in
    // order of declaration.
    EventSender& sender = queue.first;
    EventReceiver& receiver = queue.second;
    std::uint64_t counter = 1;
    // Has to carry the same number as the counter above, since closing a segment moves both on
    // together.
    OpenSegment segment = new_segment(1);
    RecordingSpeech speech;
};

TEST_F(Transcript, PartialOnlyIsShownOnceWhileItStaysTheSame) {
    ASSERT_TRUE(reply({partial("Hel"), partial("lo")}));
    // The partials join to "Hello" again, and an unchanged text queues no second event.
    ASSERT_TRUE(reply({partial("Hel"), partial("lo")}));
    EXPECT_EQ(events(), (std::vector{seg(1, "", "Hello", "")}));
    EXPECT_TRUE(speech.calls.empty());
}

TEST_F(Transcript, AnEmptyReplyClearsThePartialOnlyWhenTheSegmentHasText) {
    ASSERT_TRUE(reply({partial(" hi")}));
    ASSERT_TRUE(reply({}));
    EXPECT_EQ(events(), (std::vector{seg(1, "", " hi", "")})) << "no text left: nothing sent";

    ASSERT_TRUE(reply({original(" Hello"), partial(" wor")}));
    // "Hello" remains in the segment this time, so clearing " wor" is a visible change and is
    // sent.
    ASSERT_TRUE(reply({}));
    EXPECT_EQ(events(), (std::vector{seg(1, "Hello", " wor", ""), seg(1, "Hello", "", "")}));
}

// An empty segment uses up its number even though nobody is told, so the next text appears under
// id 2.
TEST_F(Transcript, EndOfAnEmptySegmentSendsNothingButAdvancesTheCounter) {
    ASSERT_TRUE(reply({end_token()}));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(segment.id, 2u);
    ASSERT_TRUE(reply({original("a")}));
    EXPECT_EQ(events(), (std::vector{seg(2, "a", "", "")}));
}

TEST_F(Transcript, FinChangesNothing) {
    ASSERT_TRUE(reply({original("a")}));
    // Drains the event for "a", so that anything found later must come from the fin token.
    events();
    ASSERT_TRUE(reply({fin_token()}));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(segment.original, "a");
    EXPECT_EQ(counter, 1u);
}

TEST_F(Transcript, TheClosingEventDropsProvisionalTextThatItsFinalWordsReplaceAndPartialsBeforeEnd) {
    ASSERT_TRUE(reply({original("Good"), partial(" morn")}));
    // The final " morning" takes the place of the stored " morn", and " every" is dropped because
    // the end follows in the same reply.
    ASSERT_TRUE(reply({original(" morning"), partial(" every"), end_token()}));
    EXPECT_EQ(events(), (std::vector{seg(1, "Good", " morn", ""), seg(1, "Good morning", "", "", true)}));
    EXPECT_EQ(segment.partial, "");
    EXPECT_EQ(segment.id, 2u);
}

TEST_F(Transcript, TheClosingEventKeepsTheStoredPartialWhenNoFinalWordsCameWithTheEnd) {
    ASSERT_TRUE(reply({original("Good"), partial(" morn")}));
    // Only a translation comes with the end, so nothing replaces " morn" and the closing event
    // still carries it.
    ASSERT_TRUE(reply({translated("Guten"), end_token()}));
    const auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back(), seg(1, "Good", " morn", "Guten", true));
}

// A stream opens at the first final translation of a segment, and later pieces reuse it. Stream 1
// is still queued when "Zwei" arrives, yet stream 2 opens, because the new segment has no stream
// of its own. The provisional "Hal" reaches neither speech nor the events.
TEST_F(Transcript, OneStreamPerSegmentAndOnlyFinalTranslationIsSpoken) {
    ASSERT_TRUE(reply({original("Hello"), translated_partial("Hal"), translated("Hallo"), translated(" Welt")}));
    ASSERT_TRUE(reply({translated("!"), end_token()}));
    ASSERT_TRUE(reply({translated("Zwei")}));
    EXPECT_EQ(speech.calls,
              (std::vector<std::string>{"open #1", "#1 Hallo", "#1  Welt", "#1 !", "#1  END", "open #2", "#2 Zwei"}));
    EXPECT_EQ(events(), (std::vector{seg(1, "Hello", "", "Hallo Welt"), seg(1, "Hello", "", "Hallo Welt!", true),
                                     seg(2, "", "", "Zwei")}));
}

TEST_F(Transcript, EndInTheMiddleSplitsTheReply) {
    // The end token closes segment 1 with its own event, and the tokens after it in the same reply
    // already belong to segment 2.
    ASSERT_TRUE(reply({original("one"), translated("eins"), end_token(), original("two"), partial(" thr")}));
    EXPECT_EQ(events(), (std::vector{seg(1, "one", "", "eins", true), seg(2, "two", " thr", "")}));
    EXPECT_EQ(counter, 2u);
}

TEST_F(Transcript, LeadingSpaceIsTrimmedFromFinalTextsOnly) {
    // The byte escapes are an ideographic space and a no-break space in UTF-8, so trimming must
    // cover more than ASCII. The partial keeps both of its spaces.
    ASSERT_TRUE(reply({original(" \xE3\x80\x80Hi"), translated("\xC2\xA0Hallo"), partial("  there")}));
    EXPECT_EQ(events(), (std::vector{seg(1, "Hi", "  there", "Hallo")}));
}

TEST_F(Transcript, AStreamThatLeftTheQueueGetsNoEndMarker) {
    ASSERT_TRUE(reply({translated("a")}));
    speech.pending.clear();  // the service ended the stream already
    // With no stream pending, the end marker has to be skipped; sending it would trip the failure
    // in the recorder.
    ASSERT_TRUE(reply({end_token()}));
    EXPECT_EQ(speech.calls, (std::vector<std::string>{"open #1", "#1 a"}));
}

TEST_F(Transcript, LateTranslationAfterItsStreamEndedOpensANewStream) {
    ASSERT_TRUE(reply({translated("a")}));
    speech.pending.clear();
    // The segment is still open, so its text grows to "ab", while the speech for "b" goes to a
    // fresh stream that also gets the end marker.
    ASSERT_TRUE(reply({translated("b"), end_token()}));
    EXPECT_EQ(speech.calls, (std::vector<std::string>{"open #1", "#1 a", "open #2", "#2 b", "#2  END"}));
    EXPECT_EQ(events().back(), seg(1, "", "", "ab", true));
}

TEST_F(Transcript, StreamsOfEarlierSegmentsStayQueuedAndTheNewestGetsTheText) {
    // Each end closes a segment but leaves its stream queued, so three wait at once and "c" must
    // go to the last.
    ASSERT_TRUE(reply({translated("a"), end_token(), translated("b"), end_token(), translated("c")}));
    EXPECT_EQ(speech.pending, (std::deque<int>{1, 2, 3}));
    EXPECT_EQ(speech.calls.back(), "#3 c");
}

struct FailureCase {
    const char* name;
    bool fail_open;
    bool fail_send;
    std::vector<TestToken> tokens;
};

class TranscriptFailure : public Transcript, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TranscriptFailure, EndsTheReplyAtOnceWithoutAClosingEmit) {
    // Also makes the send rows fail while sending, not while opening.
    ASSERT_TRUE(reply({translated("x")})) << "a stream is open for the send cases";
    events();
    speech.fail_open = GetParam().fail_open;
    speech.fail_send = GetParam().fail_send;
    // Without a pending stream the next translation must open one, which is the step set to fail.
    if (GetParam().fail_open) speech.pending.clear();
    const auto before = counter;
    auto status = reply(GetParam().tokens);
    ASSERT_FALSE(status.has_value()) << GetParam().name;
    EXPECT_EQ(status.error().text(), "TTS connection closed");
    // The original "o" was taken in before the failure, but no event announces it.
    EXPECT_TRUE(events().empty()) << GetParam().name;
    EXPECT_EQ(counter, before) << "tokens after the failure are not processed";
}

// In the last row no translation comes, so the failing call is the end marker itself. The counter
// must not move there either, so the segment is not closed.
INSTANTIATE_TEST_SUITE_P(
    Table, TranscriptFailure,
    ::testing::Values(FailureCase{"open", true, false, {original("o"), translated("t"), end_token()}},
                      FailureCase{"text", false, true, {original("o"), translated("t"), end_token()}},
                      FailureCase{"end marker", false, true, {original("o"), end_token(), original("p")}}));

}  // namespace
}  // namespace vx::pipeline
