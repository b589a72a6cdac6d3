#include "pipeline/transcript.hpp"

namespace vx::pipeline {

base::Status ReplyAssembly::token(std::string_view text, bool is_final, bool is_translation) {
    if (text == "<fin>") return {};  // the answer to a finalize request
    if (text == "<end>") {
        if (segment_.stream_opened && speech_.has_pending_streams()) {
            if (auto s = speech_.send_to_newest("", true); !s) return s;
        }
        // Final words in this reply are what the stored provisional text became: showing both would
        // repeat them on the finished line. Without them the provisional text is all there is to show.
        if (final_original_) segment_.partial.clear();
        emit_segment(events_, side_, segment_, true);
        ++counter_;
        segment_ = new_segment(counter_);
        partial_.clear();
        final_text_ = false;
        final_original_ = false;
        return {};
    }
    if (!is_translation) {
        if (is_final) {
            segment_.original += text;
            final_text_ = true;
            final_original_ = true;
        } else {
            partial_ += text;
        }
        return {};
    }
    if (!is_final) return {};
    // A segment whose stream already ended (or failed) gets a new one, so its late text is still spoken.
    if (!segment_.stream_opened || !speech_.has_pending_streams()) {
        if (auto s = speech_.open_stream(); !s) return s;
        segment_.stream_opened = true;
    }
    if (auto s = speech_.send_to_newest(text, false); !s) return s;
    segment_.translation += text;
    final_text_ = true;
    return {};
}

void ReplyAssembly::finish() {
    if (partial_ != segment_.partial) {
        segment_.partial = std::move(partial_);
        emit_segment(events_, side_, segment_, false);
    } else if (final_text_) {
        emit_segment(events_, side_, segment_, false);
    }
}

}  // namespace vx::pipeline
