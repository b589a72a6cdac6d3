#pragma once
// Turns the tokens of recognition replies into transcript segment events and speech requests: each
// segment's final translation goes, piece by piece, into one synthesis stream of its own.

#include "base/error.hpp"
#include "pipeline/records.hpp"
#include "pipeline/segment.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vx::pipeline {

// The direction's synthesis side as the token processing sees it: the current connection with the
// stream settings, and the first-in first-out queue of pending streams.
class SpeechRequests {
public:
    virtual ~SpeechRequests() = default;
    // Opens a stream on the current connection and puts it at the back of the pending queue.
    virtual base::Status open_stream() = 0;
    virtual bool has_pending_streams() const = 0;
    // Queues text for the newest pending stream; only called while one is pending.
    virtual base::Status send_to_newest(std::string_view text, bool text_end) = 0;
};

// One reply's worth of processing; feed its tokens in order, then finish it.
class ReplyAssembly {
public:
    ReplyAssembly(EventSender& events, Side side, OpenSegment& segment, std::uint64_t& counter, SpeechRequests& speech)
        : events_(events), side_(side), segment_(segment), counter_(counter), speech_(speech) {}

    // A failure of the synthesis side ends the reply: the caller stops feeding and does not finish.
    base::Status token(std::string_view text, bool is_final, bool is_translation);
    void finish();

private:
    EventSender& events_;
    Side side_;
    OpenSegment& segment_;
    std::uint64_t& counter_;
    SpeechRequests& speech_;
    std::string partial_;
    bool final_text_ = false;
    bool final_original_ = false;  // final original words came in this reply, before any "<end>"
};

// A token is a translation token when its translation_status is exactly "translation".
template <class Token>
bool is_translation_token(const Token& token) {
    return token.translation_status && *token.translation_status == "translation";
}

// `tokens`: a range of recognition tokens (text, is_final, translation_status) of one reply.
template <class Tokens>
base::Status process_stt_tokens(EventSender& events, Side side, const Tokens& tokens, OpenSegment& segment,
                                std::uint64_t& counter, SpeechRequests& speech) {
    ReplyAssembly reply(events, side, segment, counter, speech);
    for (const auto& token : tokens) {
        if (auto s = reply.token(token.text, token.is_final, is_translation_token(token)); !s) return s;
    }
    reply.finish();
    return {};
}

}  // namespace vx::pipeline
